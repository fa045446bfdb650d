/*
 * Reads typed start settings from a configuration and ends the process when one is missing, of the
 * wrong kind, empty or out of range. The getters look a key up in an optional table section and
 * turn any fault into a message through fail. fail writes that message to the log and standard
 * error and then leaves with _exit, so no getter returns after a fault and callers need no error
 * path.
 */
#include "util/StartSettings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lua.h"
#include "util/ConfigFile.h"
#include "util/LogService.h"

namespace start_setting {

namespace {

// Gives "Key" without a section and "Section.Key" with one; this is the name a message shows.
std::string nameOf(const char* section, const char* key) {
    return section != nullptr ? std::string(section) + "." + key : std::string(key);
}

const char* typeName(int type) {
    switch (type) {
        case LUA_TBOOLEAN:
            return "a boolean";
        case LUA_TTABLE:
            return "a table";
        case LUA_TFUNCTION:
            return "a function";
        default:
            return "not a text or number";
    }
}

// The fault of a value that is not there, or not a text or number; empty when it is one of those.
std::string absence(const ConfigFile::Lookup& found, const char* section) {
    if (found.type == LUA_TNONE || found.type == LUA_TNIL) {
        if (section == nullptr) return "missing";
        if (!found.sectionIsTable) return std::string("missing (there is no table ") + section + ")";
        // The usual way a key of a present table goes missing.
        return std::string("missing from table ") + section + " (a later `" + section +
               " = { ... }` replaces the whole table: set single keys as `" + section + ".Key = value`)";
    }
    // A text or number passes; a boolean, table or function gets its own word, and any other type
    // gets the general one.
    if (found.type != LUA_TSTRING && found.type != LUA_TNUMBER) return std::string("is ") + typeName(found.type);
    return std::string();
}

}  // namespace

void fail(const std::string& name, const std::string& problem, const std::string& need) {
    failWith("bad setting " + name + ": " + problem + "; it needs " + need);
}

void failWith(const std::string& line, int code) {
    SL_ERRO(line);
    // _exit runs no exit handler: the last line a program names is written here.
    const std::string last = log_service::instance()->stopLine(code);
    if (!last.empty()) log_service::instance()->writeLine(APP, last.c_str());
    log_service::instance()->forceToFile();
    log_service::get_logstat_service()->forceToFile();
    fflush(stdout);
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
    // No exit handlers: the caller may hold the configuration lock, which they would destroy.
    _exit(code);
}

void failListen(const std::string& addressSetting, const std::string& portSetting, const std::string& address,
                int port, int err) {
    const std::string where = (address.empty() ? std::string("0.0.0.0") : address) + ":" + std::to_string(port);
    const std::string problem =
        "cannot listen on " + where + ": " + (err != 0 ? strerror(err) : "the listener could not be registered");
    // Each fail ends the process, so only the first matching case runs. An unavailable address
    // blames the address setting, and only when one was named; every other case blames the port
    // setting.
    if (err == EADDRNOTAVAIL && !addressSetting.empty())
        fail(addressSetting, problem, "an address of this host (or 0.0.0.0 for all of them)");
    if (err == EADDRINUSE) fail(portSetting, problem, "a port no other process on this host listens on");
    if (err == EACCES) fail(portSetting, problem, "a port of 1024 or above (lower ones need privileges)");
    fail(portSetting, problem,
         "a port this host lets the program listen on" +
             (addressSetting.empty() ? std::string() : " at " + addressSetting));
}

std::string text(ConfigFile& config, const char* section, const char* key, const std::string& need) {
    const ConfigFile::Lookup found = config.lookup(section, key);
    const std::string problem = absence(found, section);
    if (!problem.empty()) fail(nameOf(section, key), problem, need);
    // Present but empty text, such as Key = "", is rejected too, so a returned text is never
    // empty.
    if (found.text.empty()) fail(nameOf(section, key), "empty", need);
    return found.text;
}

std::string textOr(ConfigFile& config, const char* section, const char* key, const char* def, const std::string& need) {
    const ConfigFile::Lookup found = config.lookup(section, key);
    // Only an absent or nil value takes the default; a present value goes through text and must be
    // valid and non-empty.
    if (found.type == LUA_TNONE || found.type == LUA_TNIL) return def;
    return text(config, section, key, need);
}

int integer(ConfigFile& config, const char* section, const char* key, int min, int max, const std::string& need) {
    const std::string value = text(config, section, key, need);
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // The whole text must parse as a finite integral number: "12" passes, "12.5" and "12 " fail,
    // and strtod also lets "1e3" through as 1000.
    if (end == value.c_str() || *end != '\0' || !std::isfinite(number) || number != std::floor(number))
        fail(nameOf(section, key), "\"" + value + "\" is not a whole number", need);
    if (number < min || number > max) fail(nameOf(section, key), value + " is out of range", need);
    // The value lies within min and max, which are both ints, so the cast is exact.
    return static_cast<int>(number);
}

int port(ConfigFile& config, const char* section, const char* key) {
    return integer(config, section, key, 1, 65535, "a port number 1-65535");
}

}  // namespace start_setting
