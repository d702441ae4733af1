/*
 * Opens a client connection with the given settings and uses it to ask the database server to shut
 * down; OpenDbConnection and CloseDbConnection pair up around the heap-held MYSQL handle.
 */
#include "tray_manager/db_shutdown.h"

#include <errmsg.h>
#include <mysql.h>

namespace orv {

struct DbConnection {
    MYSQL mysql;
};

DbConnection* OpenDbConnection(const DbSettings& settings, unsigned int& error, std::string* message) {
    error = 0;
    auto* connection = new DbConnection{};
    // Nothing was set up yet, so only the wrapper is freed.
    if (mysql_init(&connection->mysql) == nullptr) {
        error = CR_OUT_OF_MEMORY;
        if (message != nullptr) *message = "the database client could not be set up";
        delete connection;
        return nullptr;
    }
    MYSQL* m = &connection->mysql;
    const my_bool reconnect = 1;
    // These options take effect only when set before mysql_real_connect.
    mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8");
    mysql_options(m, MYSQL_INIT_COMMAND, "SET NAMES utf8");
    // An empty name connects without choosing a database.
    const char* database = settings.database.empty() ? nullptr : settings.database.c_str();
    bool ok = mysql_real_connect(m, settings.host.c_str(), settings.user.c_str(), settings.password.c_str(), database,
                                 settings.port, nullptr, 0) != nullptr;
    ok = ok && mysql_thread_init() == 0;
    if (!ok) {
        error = mysql_errno(m);
        if (message != nullptr) *message = mysql_error(m);
        // The handle owns memory from mysql_init on, connected or not.
        mysql_close(m);
        delete connection;
        return nullptr;
    }
    return connection;
}

void CloseDbConnection(DbConnection* connection) {
    if (connection == nullptr) return;
    mysql_close(&connection->mysql);
    delete connection;
}

void ShutdownDatabase(const DbSettings& settings) {
    unsigned int error = 0;
    // A failed connection only means no shutdown is asked for; the error is dropped.
    DbConnection* connection = OpenDbConnection(settings, error);
    if (connection != nullptr) {
        mysql_shutdown(&connection->mysql, SHUTDOWN_DEFAULT);
        CloseDbConnection(connection);
    }
    // Called whether or not the connection opened, to free the client library's per-thread data.
    mysql_thread_end();
}

}  // namespace orv
