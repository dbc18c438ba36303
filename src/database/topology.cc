/*
 * Asks a server a few short questions and turns the answers into a topology and a readable
 * description of it. Each statement's result goes through a sink that keeps one text value, which
 * is then read as a switch, a number or a name. The answers gather in a local topology that
 * reaches the caller only after the last statement succeeds, so a failed read leaves the caller's
 * topology as it was.
 */
#include "database/topology.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text_escape.h"

namespace bam {
namespace {

// Column `column` of the first row, as text; none for NULL or no row.
class FirstRowValue final : public RowSink {
 public:
  explicit FirstRowValue(size_t column) : column_(column) {}
  Error Columns(std::span<const std::string>) override { return Error(); }
  Error Row(std::span<const ColumnValue> values) override {
    // Further rows are accepted and ignored, since returning an error would end the query with it.
    if (seen_ || values.size() <= column_) return Error();
    seen_ = true;
    // seen_ is already set here, so a NULL in the first row stays the answer and a later row
    // cannot replace it.
    if (values[column_].kind == ColumnValue::Kind::kNull) return Error();
    return Scan(values[column_], &text_.emplace());
  }
  const std::optional<std::string>& text() const { return text_; }

 private:
  const size_t column_;
  bool seen_ = false;
  std::optional<std::string> text_;
};

// The server's "Unknown system variable": the variable is not this server's.
bool UnknownVariable(const Error& err) { return err.message().starts_with("Error 1193 "); }

bool On(const std::optional<std::string>& text) { return text == "1" || text == "ON"; }

// One boolean variable; none when the server has no such variable.
Error ReadSwitch(StatementRunner& session, MonoTime deadline, std::string_view variable, std::optional<bool>* out) {
  FirstRowValue value(0);
  if (Error err = session.Run(deadline, fmt::format("SELECT @@{}", variable), value)) {
    // Success with `out` untouched, so the caller can tell a missing variable (no value) from one
    // that is off (false).
    if (UnknownVariable(err)) return Error();
    return err;
  }
  *out = On(value.text());
  return Error();
}

}  // namespace

Error ReadServerTopology(StatementRunner& session, MonoTime deadline, ServerTopology* out) {
  ServerTopology found;
  std::optional<bool> read_only;
  if (Error err = ReadSwitch(session, deadline, "read_only", &read_only)) return err;
  found.read_only = read_only == true;
  if (Error err = ReadSwitch(session, deadline, "super_read_only", &found.super_read_only)) return err;
  if (Error err = ReadSwitch(session, deadline, "wsrep_on", &found.wsrep_on)) return err;
  if (found.galera()) {
    FirstRowValue size(1);  // SHOW ... LIKE answers (name, value)
    if (Error err = session.Run(deadline, "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size'", size)) return err;
    int64_t n = 0;
    if (const auto& text = size.text()) {
      const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
      // The size is kept only if the whole text is a number: "3" gives 3, while "3x" or empty text
      // leaves it unset and the description says "unknown size".
      if (ec == std::errc() && end == text->data() + text->size()) found.cluster_size = n;
    }
  }
  FirstRowValue group(0);
  if (Error err = session.Run(deadline, "SELECT @@group_replication_group_name", group)) {
    if (!UnknownVariable(err)) return err;
  } else {
    // A NULL name becomes empty text, the same result as a server without the variable: no group.
    found.replication_group = group.text().value_or("");
  }
  *out = std::move(found);
  return Error();
}

Error ReadServerTopology(Pool& pool, MonoTime deadline, ServerTopology* out) {
  // Adapts the pool to the interface the other overload takes, so both share one sequence of
  // statements.
  class PoolStatements final : public StatementRunner {
   public:
    explicit PoolStatements(Pool& pool) : pool_(pool) {}
    Error Run(MonoTime deadline, std::string_view sql, RowSink& sink) override {
      return pool_.Query(deadline, sql, {}, sink);
    }

   private:
    Pool& pool_;
  } statements(pool);
  return ReadServerTopology(statements, deadline, out);
}

std::string DescribeGaleraNode(const ServerTopology& topology) {
  if (!topology.cluster_size) return "a node of a Galera cluster of unknown size";
  const int64_t n = *topology.cluster_size;
  return fmt::format("a node of a Galera cluster of {} node{}", n, n == 1 ? "" : "s");
}

std::string DescribeTopology(const ServerTopology& topology) {
  // super_read_only is tested first, so with both switches on the text names the stricter one.
  std::string text = topology.super_read_only == true ? "read-only (super_read_only=ON)"
                     : topology.read_only             ? "read-only (read_only=ON)"
                                                      : "read-write";
  if (topology.galera()) text += ", " + DescribeGaleraNode(topology);
  if (topology.group_replication()) {
    text += ", a member of Group Replication group " + EscapeControls(topology.replication_group);
  }
  if (!topology.galera() && !topology.group_replication()) text += ", a single server";
  return text;
}

}  // namespace bam
