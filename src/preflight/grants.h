// What a database login may do beyond reading the bind-agent tables, read
// from the lines of SHOW GRANTS (MariaDB's and MySQL's form:
// "GRANT SELECT, INSERT ON `db`.* TO `user`@`host`"). Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bam {

// The privileges other than SELECT (and USAGE, which grants nothing) that
// `grants` give on the tables the service reads (bind_agen_acc_serv,
// services, acc_id, agents) in `database`: on *.*, on a database pattern
// that `database` matches (% and _ as wildcards, \ escaping them), or on one
// of those tables itself; "GRANT OPTION" for a grant made WITH GRANT OPTION.
// Upper case, without column lists, each once, in the order first given.
// Grants of roles, routines and proxies are not looked at; with an empty
// `database` only the grants on *.* count.
std::vector<std::string> PrivilegesBeyondSelect(const std::vector<std::string>& grants, std::string_view database);

}  // namespace bam
