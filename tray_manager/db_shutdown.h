#pragma once
// Shutting the database server down through its client protocol.

#include <string>

namespace orv {

struct DbSettings {
    std::string host = "127.0.0.1";
    std::string user = "root";
    std::string password;               // empty by default; never written to any output
    std::string database = "db_norix";  // empty: connect without choosing a database
    unsigned int port = 3306;
};

struct DbConnection;  // a connected client; freed by CloseDbConnection

// Connects as `settings` say. Returns the connection, or null with the client library's error number
// in `error` (and its message in `message`, when given).
DbConnection* OpenDbConnection(const DbSettings& settings, unsigned int& error, std::string* message = nullptr);
void CloseDbConnection(DbConnection* connection);

// Asks the database server to shut down. Nothing is reported: whether it stopped is seen only by the
// status refresh that the caller runs afterwards.
void ShutdownDatabase(const DbSettings& settings);

}  // namespace orv
