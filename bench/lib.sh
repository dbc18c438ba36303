# Helpers for scripts/bench, sourced by it: the private database and its
# scratch databases, the local webhook receiver, the service as a measured
# process, and readings of /proc. Every process started here is recorded in
# bench_pids and stopped by its pid in bench_cleanup; every wait is bounded.
# Expects: bench_root (the repository), bench_work (the scratch folder),
# bench_service (the binary), bench_receiver (the receiver tool).

bench_pids=()
bench_database_dir=

# --- the private database ----------------------------------------------------

bench_start_database() {
  bench_database_dir=$bench_work/mariadb
  "$bench_root/tests/support/mariadb-server" start "$bench_database_dir" >/dev/null
  bench_db_port=$(<"$bench_database_dir/port")
  cat >"$bench_work/admin.cnf" <<CNF
[client]
host=127.0.0.1
port=$bench_db_port
user=bam_admin
password=bam-admin-pw
CNF
}

bench_sql() {
  mariadb --defaults-file="$bench_work/admin.cnf" --batch --skip-column-names "$@"
}

# bench_create_db NAME: a database NAME with the four tables and a login NAME
# (fresh password, read rights on NAME only); prints the password.
bench_create_db() {
  local name=$1 password
  password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  bench_sql <<SQL
CREATE DATABASE $name CHARACTER SET utf8mb4;
CREATE USER '$name'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT SELECT ON $name.* TO '$name'@'127.0.0.1';
SQL
  bench_sql "$name" <"$bench_root/tests/support/schema.sql"
  bench_sql "$name" <<'SQL'
INSERT INTO services (id, name) VALUES (1, 'Streaming Plus');
INSERT INTO acc_id (id, snid) VALUES (1, 'SN-482913');
INSERT INTO agents (id, name) VALUES (1, 'agent-sg-01');
SQL
  echo "$password"
}

# bench_add_records DB STATUS COUNT DATETIME [STEP_SECONDS]: COUNT records of
# service 1, account 1 and agent 1 in STATUS whose daily_reset_at is DATETIME
# plus i * STEP_SECONDS (default 0), i counted from 0.
bench_add_records() {
  local db=$1 status=$2 count=$3 at=$4 step=${5:-0}
  bench_sql "$db" <<SQL
INSERT INTO bind_agen_acc_serv (service_id, accid_id, agent_id, status, daily_reset, aktif, daily_reset_at)
SELECT 1, 1, 1, $status, 1, 1, TIMESTAMP '$at' + INTERVAL (seq * $step) SECOND
FROM seq_0_to_$(( count - 1 ));
SQL
}

# A server-side status variable (SHOW GLOBAL STATUS).
bench_server_status() {
  bench_sql -e "SHOW GLOBAL STATUS LIKE '$1'" | awk '{print $2}'
}

# Connections of login USER open now, from the processlist.
bench_user_connections() {
  bench_sql -e "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '$1'"
}

# --- the webhook receiver -------------------------------------------------------

# bench_start_receiver DIR [OPTION...]: a receiver answering 204 (or as the
# receiver's OPTIONs say, e.g. --bucket 5/2000) with its CA in DIR/ca.pem,
# its webhook URL in DIR/url and one JSON line per request in
# DIR/requests.jsonl (each with the handshakes so far and its reply status).
bench_start_receiver() {
  local dir=$1 pid i
  shift
  mkdir -p "$dir"
  "$bench_receiver" --port 0 --cert-dir "$dir" --log "$dir/requests.jsonl" "$@" </dev/null >"$dir/receiver.out" 2>&1 &
  pid=$!
  bench_pids+=("$pid")
  for (( i = 0; i < 100; i++ )); do
    [[ -s $dir/receiver.out ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$dir/receiver.out" >&2; return 1; }
    sleep 0.1
  done
  [[ -s $dir/receiver.out ]] || { echo "bench: the receiver did not start within 10 s" >&2; return 1; }
  echo "https://127.0.0.1:$(head -n 1 "$dir/receiver.out")/api/webhooks/bench/token" >"$dir/url"
  touch "$dir/requests.jsonl"
}

# bench_receiver_requests DIR / bench_receiver_handshakes DIR: requests and
# completed TLS handshakes the receiver in DIR has seen.
bench_receiver_requests() {
  wc -l <"$1/requests.jsonl"
}
# bench_receiver_replies DIR STATUS: requests the receiver in DIR answered with STATUS.
bench_receiver_replies() {
  grep -c "\"reply_status\":$2}" "$1/requests.jsonl" || true
}
bench_receiver_handshakes() {
  tail -n 1 "$1/requests.jsonl" | grep -o '"handshakes":[0-9]*' | head -n 1 | cut -d: -f2
}

# --- the service ---------------------------------------------------------------

# bench_config DIR DB PASSWORD RECEIVER_DIR: DIR/config.yaml for login DB and
# the receiver of RECEIVER_DIR, and the roots the service is to trust
# (DIR/roots.pem, named in DIR/ca): the system's store plus the receiver's CA,
# so that each TLS client loads as many certificates as in production.
bench_config() {
  local dir=$1 db=$2 password=$3 receiver=$4
  mkdir -p "$dir"
  cat >"$dir/config.yaml" <<YAML
database:
  host: 127.0.0.1
  port: $bench_db_port
  user: $db
  password: "$password"
  name: $db
discord:
  webhook_url: $(<"$receiver/url")
YAML
  chmod 600 "$dir/config.yaml"
  cat /etc/ssl/certs/ca-certificates.crt "$receiver/ca.pem" >"$dir/roots.pem"
  echo "$dir/roots.pem" >"$dir/ca"
}

# bench_start_service DIR [NAME=VALUE ...]: runs the service in DIR with TZ=UTC,
# SSL_CERT_FILE naming the receiver's CA and the given environment added, its
# log in DIR/service.log. Sets bench_service_pid.
bench_start_service() {
  local dir=$1
  shift
  : >"$dir/service.log"
  (cd "$dir" && exec env TZ=UTC SSL_CERT_FILE="$(<ca)" "$@" "$bench_service" 2>"$dir/service.log" >/dev/null) &
  bench_service_pid=$!
  bench_pids+=("$bench_service_pid")
}

# bench_wait_log DIR TEXT COUNT SECONDS: waits until DIR/service.log holds COUNT
# lines containing TEXT; fails after SECONDS or when the service has ended.
bench_wait_log() {
  local dir=$1 text=$2 count=$3 seconds=$4 i n
  for (( i = 0; i < seconds * 20; i++ )); do
    n=$(grep -cF -- "$text" "$dir/service.log" || true)
    (( n >= count )) && return 0
    if [[ -n ${bench_service_pid:-} ]] && ! kill -0 "$bench_service_pid" 2>/dev/null; then
      echo "bench: the service in $dir ended early; its log:" >&2
      tail -n 20 "$dir/service.log" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "bench: waited $seconds s in vain for $count lines with '$text' in $dir/service.log" >&2
  tail -n 20 "$dir/service.log" >&2
  return 1
}

# bench_stop PID: SIGTERM, up to 60 s for the orderly stop, then SIGKILL.
# Returns the exit status.
bench_stop() {
  local pid=$1 i status=0
  kill -TERM "$pid" 2>/dev/null || true
  for (( i = 0; i < 600; i++ )); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" || status=$?
  return "$status"
}

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && bench_stop "$pid" >/dev/null 2>&1
  done
  if [[ -n $bench_database_dir ]]; then
    "$bench_root/tests/support/mariadb-server" stop "$bench_database_dir" >/dev/null || true
  fi
  [[ -n $bench_work ]] && rm -rf "$bench_work"
}

# --- readings of /proc -----------------------------------------------------------

# bench_status_kib PID FIELD: a kB field of /proc/PID/status (RssAnon, VmRSS, VmHWM).
bench_status_kib() {
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}

bench_threads() {
  awk '$1 == "Threads:" {print $2}' "/proc/$1/status"
}

# utime + stime of the whole process, in clock ticks (/proc/PID/stat).
bench_cpu_ticks() {
  sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}

# Time on the CPU of the process's live threads, in ns (/proc/PID/task/*/schedstat).
bench_cpu_ns() {
  cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {print s}'
}

# Voluntary and non-voluntary context switches summed over the live threads.
bench_ctxt() {
  cat /proc/"$1"/task/*/status |
    awk '$1 == "voluntary_ctxt_switches:" || $1 == "nonvoluntary_ctxt_switches:" {s += $2} END {print s}'
}

bench_mib() {
  awk -v k="$1" 'BEGIN {printf "%.2f MiB", k / 1024}'
}

# bench_memory PID: "RssAnon X, VmRSS Y, VmHWM Z" in MiB.
bench_memory() {
  printf 'RssAnon %s, VmRSS %s, VmHWM %s' "$(bench_mib "$(bench_status_kib "$1" RssAnon)")" \
    "$(bench_mib "$(bench_status_kib "$1" VmRSS)")" "$(bench_mib "$(bench_status_kib "$1" VmHWM)")"
}

# bench_library_pages PID: resident pages by mapping group, from
# /proc/PID/smaps: Rss (all resident pages, shared ones included) and Pss
# (each shared page divided by the number of processes mapping it).
# Libraries are grouped by who pulls them in, as ldd reports it.
bench_library_pages() {
  local pid=$1 groups=$bench_work/library-groups
  local curl mariadb lib real
  curl=$(readlink -f "$(ldd "$bench_service" | awk '$1 ~ /^libcurl\.so/ {print $3}')")
  mariadb=$(readlink -f "$(ldd "$bench_service" | awk '$1 ~ /^libmariadb\.so/ {print $3}')")
  {
    ldd "$bench_service" | awk '$3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | while read -r lib; do
      real=$(readlink -f "$lib")
      case ${lib##*/} in
        libcurl.so*) echo "$real libcurl" ;;
        libmariadb.so*) echo "$real Connector/C (libmariadb)" ;;
        libssl.so* | libcrypto.so*) echo "$real OpenSSL (libssl, libcrypto)" ;;
        libc.so* | libm.so* | libstdc++.so* | libgcc_s.so* | ld-linux*) echo "$real C and C++ runtime" ;;
        *)
          if ldd "$curl" | grep -qF "${lib##*/} " && ! ldd "$mariadb" | grep -qF "${lib##*/} "; then
            echo "$real libraries only libcurl needs"
          else
            echo "$real other libraries"
          fi
          ;;
      esac
    done
    echo "$(readlink -f "$bench_service") the service's own code"
  } >"$groups"
  awk '
    FNR == NR { path = $1; $1 = ""; group[path] = substr($0, 2); next }
    /^[0-9a-f]+-[0-9a-f]+ / {
      name = (NF >= 6) ? $6 : ""
      if (name in group) g = group[name]
      else if (name == "" || name ~ /^\[(heap|stack|anon)/) g = "anonymous (heap, stacks)"
      else g = "other mappings"
      lib = name; sub(/.*\//, "", lib); sub(/\.so.*/, "", lib)
      next
    }
    $1 == "Rss:" {
      rss[g] += $2; if (g != "anonymous (heap, stacks)") frss += $2
      if (g == "libraries only libcurl needs") curlonly[lib] += $2
    }
    $1 == "Pss:" { pss[g] += $2; if (g != "anonymous (heap, stacks)") fpss += $2 }
    $1 == "Anonymous:" { anon[g] += $2; if (g != "anonymous (heap, stacks)") fanon += $2 }
    END {
      n = split("libcurl|libraries only libcurl needs|Connector/C (libmariadb)|OpenSSL (libssl, libcrypto)|C and C++ runtime|other libraries|the service\x27s own code|other mappings|anonymous (heap, stacks)", order, "|")
      for (i = 1; i <= n; i++)
        printf "    %-32s Rss %6.2f MiB  Pss %6.2f MiB  of them private anonymous %5.2f MiB\n", order[i], rss[order[i]] / 1024, pss[order[i]] / 1024, anon[order[i]] / 1024
      printf "    %-32s Rss %6.2f MiB  Pss %6.2f MiB  of them private anonymous %5.2f MiB\n", "all file-backed mappings", frss / 1024, fpss / 1024, fanon / 1024
      line = "    libraries only libcurl needs, by Rss:"
      while (1) {
        best = ""; for (l in curlonly) if (best == "" || curlonly[l] > curlonly[best]) best = l
        if (best == "") break
        line = line sprintf(" %s %.2f,", best, curlonly[best] / 1024); delete curlonly[best]
      }
      sub(/,$/, " MiB", line); print line
    }' "$groups" "/proc/$pid/smaps"
}
