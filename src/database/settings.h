// The database connection settings, as the configuration file's `database`
// section gives them. No defaults and no validation: empty texts and port 0
// reach the connection as they are.
#pragma once

#include <cstdint>
#include <string>

#include "config/keys.h"

namespace bam {

struct DatabaseSettings {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Name;
};

inline const SettingKey<DatabaseSettings> kDatabaseKeys[] = {
    {"host", &DatabaseSettings::Host, "host name or address of the MySQL server"},
    {"port", &DatabaseSettings::Port, "TCP port of the MySQL server"},
    {"user", &DatabaseSettings::User, "user name of the database login"},
    {"password", &DatabaseSettings::Password, "password of that login"},
    {"name", &DatabaseSettings::Name, "database holding `bind_agen_acc_serv`, `services`, `acc_id`, `agents`"},
};

}  // namespace bam
