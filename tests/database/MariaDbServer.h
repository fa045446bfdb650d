// A private MariaDB server for one test program: a fresh data directory (mariadb-install-db), mariadbd on a
// free 127.0.0.1 port and a short unix socket path, a password account for 127.0.0.1 and an empty database.
// A missing server binary is a failure with a clear message, never a skip.
#pragma once

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/free_port.h"

class MariaDbServer {
public:
    std::string host = "127.0.0.1";
    std::string user = "vault";
    std::string password = "vault-test-pw";
    std::string database = "vaulttest";
    unsigned int port = 0;
    std::string error;

    // Starts the server; false with `error` set on failure.
    bool start() {
        const char* bins[] = {"/usr/sbin/mariadbd", "/usr/bin/mariadb-install-db"};
        for (const char* b : bins) {
            if (access(b, X_OK) != 0) {
                error = std::string("MariaDB server binary missing: ") + b + " (install mariadb-server)";
                return false;
            }
        }
        char tmpl[] = "/tmp/vdbXXXXXX";  // short: the socket path must stay below 108 bytes
        if (mkdtemp(tmpl) == nullptr) return fail("mkdtemp failed");
        m_dir = tmpl;
        const std::string data = m_dir + "/data";
        std::string cmd = "/usr/bin/mariadb-install-db --no-defaults --auth-root-authentication-method=normal "
                          "--skip-test-db --user=$(id -un) --datadir=" +
                          data + " >" + m_dir + "/install.log 2>&1";
        if (system(cmd.c_str()) != 0) return fail("mariadb-install-db failed, see " + m_dir + "/install.log");
        port = freePort();
        m_socket = m_dir + "/s";
        m_pid = fork();
        if (m_pid == 0) {
            const std::string a1 = "--datadir=" + data, a2 = "--socket=" + m_socket,
                              a3 = "--port=" + std::to_string(port), a4 = "--log-error=" + m_dir + "/err.log",
                              a5 = "--pid-file=" + m_dir + "/pid";
            execl("/usr/sbin/mariadbd", "mariadbd", "--no-defaults", "--user=root", a1.c_str(), a2.c_str(),
                  a3.c_str(), "--bind-address=127.0.0.1", "--innodb-buffer-pool-size=16M",
                  "--innodb-log-file-size=8M", "--skip-name-resolve", "--max-connections=500", a4.c_str(),
                  a5.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 600; ++i) {
            if (rootExec("SELECT 1")) break;
            if (i == 599) return fail("mariadbd did not answer within 60 s, see " + m_dir + "/err.log");
            int st = 0;
            if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
                m_pid = -1;
                return fail("mariadbd exited, see " + m_dir + "/err.log");
            }
            usleep(100 * 1000);
        }
        const std::string setup[] = {
            "CREATE DATABASE " + database + " CHARACTER SET utf8mb4",
            "CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + password + "'",
            "GRANT ALL ON " + database + ".* TO '" + user + "'@'127.0.0.1'",
            // The tests kill connections of the account from the root side.
            "GRANT PROCESS, CONNECTION ADMIN ON *.* TO '" + user + "'@'127.0.0.1'"};
        for (const std::string& s : setup)
            if (!rootExec(s.c_str())) return fail("setup statement failed: " + s + ": " + error);
        return true;
    }

    // Runs one statement as root over the unix socket.
    bool rootExec(const char* sql) {
        MYSQL* h = mysql_init(nullptr);
        bool ok = mysql_real_connect(h, nullptr, "root", "", nullptr, 0, m_socket.c_str(), 0) != nullptr &&
                  mysql_query(h, sql) == 0;
        if (!ok) error = mysql_error(h);
        MYSQL_RES* r = ok ? mysql_store_result(h) : nullptr;
        if (r) mysql_free_result(r);
        mysql_close(h);
        return ok;
    }

    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int st = 0;
            waitpid(m_pid, &st, 0);
            m_pid = -1;
        }
        if (!m_dir.empty()) {
            std::string cmd = "rm -rf " + m_dir;
            if (system(cmd.c_str()) != 0) perror("rm");
            m_dir.clear();
        }
    }

    // Stops (SIGSTOP) or resumes (SIGCONT) the server: a server that takes connections but answers nothing.
    // kill() returns once one thread has the signal; the others stop a moment later, and a busy machine can
    // let the server answer a statement in between. The parent hears of the stop only when every thread
    // has stopped.
    void freeze(bool on) {
        if (m_pid <= 0) return;
        kill(m_pid, on ? SIGSTOP : SIGCONT);
        if (!on) return;
        int st = 0;
        while (waitpid(m_pid, &st, WUNTRACED) < 0 && errno == EINTR) {
        }
    }

    ~MariaDbServer() {
        freeze(false);
        stop();
    }

    // mariadbd binds it later: a port from bind(0) could meanwhile be any outgoing connection's.
    static unsigned int freePort() { return testsupport::freePort(); }

private:
    bool fail(const std::string& e) {
        error = e;
        return false;
    }
    std::string m_dir;
    std::string m_socket;
    pid_t m_pid = -1;
};
