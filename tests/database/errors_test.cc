// What the caller reads when Connector/C reports a failure.
#include "database/errors.h"

#include <errmsg.h>
#include <gtest/gtest.h>

namespace bam {
namespace {

TEST(ConnectorErrorTest, Texts) {
  struct Case {
    unsigned number;
    std::string sqlstate;
    std::string message;
    std::string want;
    ErrorCode code;
  };
  // A server error keeps its number, SQLSTATE and text, and an empty SQLSTATE drops the
  // parentheses. The two lost-connection numbers of the client library collapse into "invalid
  // connection" with a code of their own, so a caller can tell a dead connection without reading
  // text. Another client error, 2014, prints without its HY000 and stays kUnknown. 4031 comes from
  // the server and so counts as kServer, although it too speaks of a disconnect.
  const Case cases[] = {
      {1045, "28000", "Access denied for user 'u'@'h' (using password: YES)",
       "Error 1045 (28000): Access denied for user 'u'@'h' (using password: YES)", ErrorCode::kServer},
      {1130, "", "Host 'h' is not allowed to connect", "Error 1130: Host 'h' is not allowed to connect",
       ErrorCode::kServer},
      {4031, "HY000", "The client was disconnected", "Error 4031 (HY000): The client was disconnected",
       ErrorCode::kServer},
      {CR_SERVER_LOST, "HY000", "Lost connection to server during query", "invalid connection",
       ErrorCode::kBadConnection},
      {CR_SERVER_GONE_ERROR, "HY000", "Server has gone away", "invalid connection", ErrorCode::kBadConnection},
      {CR_COMMANDS_OUT_OF_SYNC, "HY000", "Commands out of sync", "Error 2014: Commands out of sync",
       ErrorCode::kUnknown},
  };
  for (const Case& c : cases) {
    Error err = ConnectorError(c.number, c.sqlstate, c.message);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.code(), c.code) << c.want;
  }
}

TEST(ConnectErrorTest, NamesNetworkAddressAndReason) {
  struct Case {
    std::string host;
    int64_t port;
    unsigned number;
    std::string message;
    std::string want;
  };
  // The reason comes from the number in parentheses that ends the client's message: on Linux 111
  // is connection refused and 113 no route to host. An IPv6 host gets brackets so that its colons
  // stay apart from the port. A failed lookup has no address yet and names only the host. 1045
  // means that the server was reached, so it takes the plain server form.
  const Case cases[] = {
      {"127.0.0.1", 1, CR_CONN_HOST_ERROR, "Can't connect to server on '127.0.0.1' (111)",
       "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"10.0.0.9", 3306, CR_CONN_HOST_ERROR, "Can't connect to server on '10.0.0.9' (113)",
       "dial tcp 10.0.0.9:3306: connect: no route to host"},
      {"::1", 3306, CR_CONN_HOST_ERROR, "Can't connect to server on '::1' (111)",
       "dial tcp [::1]:3306: connect: connection refused"},
      {"db.invalid", 3306, CR_UNKNOWN_HOST, "Unknown server host 'db.invalid' (-2)",
       "dial tcp: lookup db.invalid: name or service not known"},
      {"db", 3306, 1045, "Access denied", "Error 1045 (28000): Access denied"},
  };
  for (const Case& c : cases) {
    // Every row passes SQLSTATE 28000, but it shows only in the server error; the dial texts leave
    // it out.
    EXPECT_EQ(ConnectError(c.host, c.port, c.number, "28000", c.message).message(), c.want);
  }
  EXPECT_EQ(DialTimeout("127.0.0.1", 3306).message(), "dial tcp 127.0.0.1:3306: i/o timeout");
  // The code, not the text, marks this failure as a passed deadline.
  EXPECT_TRUE(DialTimeout("127.0.0.1", 3306).Is(ErrorCode::kDeadlineExceeded));
}

// Texts that leave the service (the channel's check-failure notice) carry
// neither the password nor the login name.
TEST(RedactLoginTest, TakesOutThePasswordAndTheQuotedUserName) {
  DatabaseSettings settings;
  settings.User = "monitor";
  settings.Password = "pa55word";
  struct Case {
    std::string text;
    std::string want;
  };
  // The password is replaced wherever it occurs, twice in the third row, but the user name only
  // between single quotes.
  const Case cases[] = {
      {"Error 1045 (28000): Access denied for user 'monitor'@'10.0.0.5' (using password: YES)",
       "Error 1045 (28000): Access denied for user '***'@'10.0.0.5' (using password: YES)"},
      {"Error 1142 (42000): SELECT command denied to user 'monitor'@'localhost' for table `db`.`agents`",
       "Error 1142 (42000): SELECT command denied to user '***'@'localhost' for table `db`.`agents`"},
      {"weird pa55word and pa55word again", "weird *** and *** again"},
      // The bare word is a table name here, not the login: only the quoted form is taken out.
      {"Error 1146 (42S02): Table 'db.monitor' doesn't exist", "Error 1146 (42S02): Table 'db.monitor' doesn't exist"},
      {"dial tcp 127.0.0.1:3306: connect: connection refused", "dial tcp 127.0.0.1:3306: connect: connection refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactLogin(c.text, settings), c.want);
  // With default settings the text must come back whole; an empty password used as a search string
  // would match at every position.
  EXPECT_EQ(RedactLogin("context deadline exceeded", DatabaseSettings{}), "context deadline exceeded");
}

}  // namespace
}  // namespace bam
