// The settings a program cannot start without. A missing, empty or wrong one ends the start with exit code
// START_SETTING_EXIT_CODE and one line, on standard error and in the log, that names the setting and what it
// needs: never an assertion, and never the name of another setting. A table that a later assignment replaced
// (`Vault = { ... }` after the sample's `Vault = { ... }`) is named as such, since that is how keys go missing.
// Start-up only: on the main thread, or on a start-up worker while the main thread waits for it; the process
// ends without running exit handlers, so a caller may hold the configuration lock.
#pragma once

#include <string>

class ConfigFile;

const int START_SETTING_EXIT_CODE = 2;

namespace start_setting {

// Ends the process with "bad setting <name>: <problem>; it needs <need>".
[[noreturn]] void fail(const std::string& name, const std::string& problem, const std::string& need);
// Ends the process with a line of the caller's that names the settings (settings that disagree); `code`
// other than START_SETTING_EXIT_CODE for a start that ends on something else than a setting, a peer that
// does not answer yet (the line names that code then).
[[noreturn]] void failWith(const std::string& line, int code = START_SETTING_EXIT_CODE);
// Ends the process for a listener that could not listen on address:port (`address` empty: every address), with
// `err` the errno of its bind or listen (0: not known). Names the address setting for an address the host does
// not have (`addressSetting` empty: the listener has none), else the port setting, with the system's reason.
[[noreturn]] void failListen(const std::string& addressSetting, const std::string& portSetting,
                             const std::string& address, int port, int err);

// `section` null reads a top-level key. Each answers the value, or ends the process naming the fault.
// A non-empty text (a number counts as its text).
std::string text(ConfigFile& config, const char* section, const char* key, const std::string& need);
// An integer within [min, max] (a number, or a text that is one).
int integer(ConfigFile& config, const char* section, const char* key, int min, int max, const std::string& need);
// A port number, 1-65535.
int port(ConfigFile& config, const char* section, const char* key);
// When the key is set at all: a non-empty text (keeps a default for a missing key, refuses an empty one).
std::string textOr(ConfigFile& config, const char* section, const char* key, const char* def, const std::string& need);

}  // namespace start_setting
