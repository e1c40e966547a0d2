// corvane: the command-line client for operators and scripts.
//
// Every command that talks to a server logs into the current server of the
// settings first (the same settings and keyring as the desktop viewer).
// Output is a human-readable table, or JSON with --json.
//
// The commands are one table (Cli::commands): each row holds a command's
// lines in the general usage, its own usage, the options it takes and the
// function that runs it. An option that the command does not take is a
// usage error.
#include "cli/Output.h"
#include "cli/PlayCommand.h"
#include "cli/RecordCommand.h"
#include "client/EventFilter.h"
#include "client/MediaClient.h"
#include "client/qn_client.h"
#include "platform/CredentialStore.h"
#include "platform/ServerSettings.h"
#include "platform/UserDefaults.h"

#include <openssl/evp.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::cli::Exit;
using corvane::cli::Output;
using corvane::media::MediaClient;
using corvane::media::ResultStatus;
namespace platform = corvane::platform;

// The general usage: this head, every command's overview under its section
// (Command::section, Command::overview), then this tail.
const char *kUsageHead = "usage: corvane [--json] [--verbose] [--role ID] COMMAND [ARGS]\n";
// generalUsage() puts this after the last command's lines. The exit status list is a contract with
// scripts: keep it in step with Exit and with the choices made in exitFor() and loginExitFor().
const char *kUsageTail = R"(Options:
  --json      machine-readable output
  --verbose   the client library's diagnostic lines on standard error
  --role ID   work under this role instead of the default one
  --password-stdin
              read the password from standard input (servers add; and any
              command when no keyring holds it)
  --help      this text; after a command (corvane ptz --help), that
              command's own usage

Exit status: 0 success, 2 usage, 3 authentication, 4 network (including
time-outs and TLS), 5 server refused or answered garbage, 6 settings or keyring.
)";

// The command line after parseArgs(). positional[0] is the command name and positional[1] its
// first argument, so a command that takes one argument expects positional.size() to be 2.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--name" -> value ("" for flags)
    bool has(const std::string &name) const { return options.count(name) != 0; }
    // An option that was not given yields the fallback, while a flag that was given yields "". The
    // two look alike with the default fallback, so test flags with has().
    std::string get(const std::string &name, const std::string &fallback = "") const {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
};

// Every option, and whether it takes a value. Commands name the ones they
// take (Command::options); these take effect with every command.
const std::map<std::string, bool> kOptionTakesValue = {
    {"--json", false},   {"--verbose", false}, {"--help", false},     {"--password-stdin", false},
    {"--tls", false},    {"--no-tls", false},  {"--full", false},     {"--follow", false},
    {"--tcp", false},    {"--udp", false},     {"--stats", false},    {"--no-fallback", false},
    {"--role", true},    {"--user", true},     {"--port", true},      {"--ca-file", true},
    {"--set", true},     {"--ts", true},       {"-o", true},          {"--start", true},
    {"--end", true},     {"--audio", true},    {"--count", true},     {"--mode", true},
    {"--interval", true}, {"--seconds", true}, {"--speed", true},     {"--frames", true},
    {"--every", true},   {"--jitter", true}};
// Cli::run() accepts these before it looks at the command's own set, so a row of the command table
// need not repeat them. An entry here must also be in kOptionTakesValue, or parseArgs() rejects
// the word as unknown.
const std::set<std::string> kGlobalOptions = {"--json", "--verbose", "--role", "--password-stdin", "--help"};

// Ends the process on the spot, so code after a call may rely on the condition it tested, and a
// function that returns a value needs no return after it. The text goes to standard error, which
// leaves standard output empty for a script that reads JSON. std::exit does not unwind the stack:
// destructors of local objects do not run.
[[noreturn]] void usage(const std::string &message) {
    std::cerr << "corvane: " << message << "\n(run corvane --help for usage)\n";
    std::exit(static_cast<int>(Exit::usage));
}

// Splits the words into options and positional arguments in any order, so "corvane login --json"
// and "corvane --json login" give the same Args. It only checks that an option exists and has its
// value; whether the command takes it is decided later in Cli::run(). An option given twice keeps
// its last value.
Args parseArgs(int argc, char **argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto option = kOptionTakesValue.find(a);
        if (option != kOptionTakesValue.end() && !option->second) {
            args.options[a] = "";
        } else if (option != kOptionTakesValue.end()) {
            // The next word becomes the value whatever it looks like, so a value may begin with a
            // dash. Advancing i here keeps the loop from reading the value again as an argument.
            if (i + 1 >= argc) usage("option " + a + " needs a value");
            args.options[a] = argv[++i];
        } else if (a.size() > 1 && a[0] == '-' &&
                   !(a.size() > 1 && std::isdigit(static_cast<unsigned char>(a[1])))) {
            // Reached by words that start with a dash and are not in the table. A lone "-" and
            // words such as "-5", with a digit after the dash, pass on as positional arguments.
            usage("unknown option " + a);
        } else {
            args.positional.push_back(a);
        }
    }
    return args;
}

// Accepts a decimal number only if the whole text is used up: "12a" stops at "a" and "0x10" at
// "x", and both end in a usage error. Negative numbers pass, so a caller that needs a range must
// test it itself, as play() does for --jitter.
long long number(const std::string &text, const char *what) {
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The empty text needs a test of its own: strtoll leaves end at the terminator there, which
    // looks like a number read to its end.
    if (text.empty() || *end != '\0' || errno != 0)
        usage(std::string(what) + " must be a whole number: " + text);
    return v;
}

// Exit class of a failed facade call.
Exit exitFor(const ResultStatus &status) {
    // Codes -1 and 1 to 99 count as network trouble, anything else as the server's answer: 35
    // gives Exit::network, 100 or -2 gives Exit::server. Call it only for a failed status, since 0
    // would also come out as Exit::server.
    if (status.code == -1 || (status.code > 0 && status.code < 100)) return Exit::network;
    return Exit::server;
}

// Only a refusal is an authentication failure; a login that fails on a
// server error or an answer that makes no sense is the server's fault, and
// the user should not go looking for a wrong password.
Exit loginExitFor(const ResultStatus &status, int32_t serverStatus) {
    // Both conditions are needed: the library must report a server error and the server's own
    // status must be 401 or 403. A server error with status 500 falls through to exitFor().
    if (status.code == QN_RESULT_SERVER_ERROR && (serverStatus == 401 || serverStatus == 403))
        return Exit::authentication;
    return exitFor(status);
}

// Returns one line without its newline. With fromStdin nothing is prompted and the terminal is not
// touched, so it works in a pipe; an input that is already at its end gives an empty password.
std::string readPassword(bool fromStdin) {
    std::string password;
    if (fromStdin) {
        std::getline(std::cin, password);
        return password;
    }
    // Without a terminal there is no echo to switch off and nobody to answer the prompt, so a
    // script gets a usage error instead of a command that waits for input.
    if (!isatty(STDIN_FILENO)) usage("no terminal to ask for the password: use --password-stdin");
    // The prompt goes to standard error so that it does not mix with a table or JSON on standard
    // output. The flush makes it appear before the read blocks.
    std::cerr << "Password: " << std::flush;
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    // Only a copy is changed; the settings as found stay in old, so that line mode and everything
    // else return as they were after the read.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::getline(std::cin, password);
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    // With echo off the user's Enter does not show, so the line break is written here; otherwise
    // the next message would continue on the prompt's line.
    std::cerr << "\n";
    return password;
}

// A stable identifier of this machine for this application, as a UUID text,
// derived from the machine id so that it never reveals it.
std::string vendorIdentifier() {
    std::string machine;
    std::ifstream in("/etc/machine-id");
    std::getline(in, machine);
    // The identifier depends on this text alone, so the same machine gets the same one on every
    // run. Any change to the suffix gives each machine a new identifier, and registerDevice()
    // would then present it to the server as another device.
    std::string seed = machine + "/org.corvane.client";
    // Sized for the largest digest OpenSSL can produce. SHA-256 fills 32 bytes, of which the first
    // 16 make up the UUID.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(seed.data(), seed.size(), digest, &length, EVP_sha256(), nullptr);
    // The upper half of byte 6 holds the UUID version, here 5, and the lower half keeps its digest
    // bits: 0xA7 becomes 0x57.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
    // The top two bits of byte 8 hold the UUID variant, binary 10, and the other six stay: 0xFF
    // becomes 0xBF. The first digit of the fourth group is therefore 8, 9, A or B.
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    // The text takes 32 hexadecimal digits, 4 dashes and the terminator, 37 characters in all.
    char out[40];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
                  digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14],
                  digest[15]);
    return out;
}

// Runs one command per process. run() checks the words and calls the command's method through the
// table; a method that needs the server calls connect(), which calls openSettings() first. Each of
// these returns 0 or an exit code whose message is already printed, which is why callers write "if
// (int rc = ...) return rc" and add nothing. The Output is held by reference and must outlive the
// object.
class Cli {
  public:
    Cli(Args args, Output &out) : args_(std::move(args)), out_(out) {}

    // One command: the section and lines it has in the general usage, its
    // own usage ("corvane NAME --help"), the options it takes besides the
    // global ones, and what runs it.
    struct Command {
        const char *name;
        // generalUsage() prints this as a heading when it differs from the row before, so the rows
        // of one section must stand together in the table or the heading appears twice.
        const char *section;
        const char *overview;  // "" when it shares the line of the one before
        const char *usage;
        // An option named here must also be in kOptionTakesValue, because parseArgs() turns away
        // unknown words before this set is looked at.
        std::set<std::string> options;
        // The method takes no arguments: it reads its words from args_ and returns the exit status
        // of the process.
        int (Cli::*run)();
    };
    static const std::vector<Command> &commands();
    // Matches the whole name, without abbreviations, and gives null for an unknown one. The
    // pointer stays valid until the process ends, since it points into the static table of
    // commands().
    static const Command *find(const std::string &name) {
        for (const Command &c : commands())
            if (name == c.name) return &c;
        return nullptr;
    }
    static std::string generalUsage() {
        std::string text = kUsageHead;
        const char *section = nullptr;
        for (const Command &c : commands()) {
            // Compares the text with the previous row's section. "servers" prints its heading,
            // "login" prints the second one, and the rows after it, which have the same section,
            // print none.
            if (section == nullptr || std::strcmp(section, c.section) != 0) {
                section = c.section;
                text += std::string("\n") + section + "\n";
            }
            text += c.overview;
        }
        return text + "\n" + kUsageTail;
    }

    // All checks here come before the command runs, so a wrong name or option is reported without
    // opening the settings or logging in.
    int run() {
        if (args_.positional.empty()) usage("no command given");
        const std::string name = args_.positional[0];
        const Command *command = find(name);
        if (command == nullptr) usage("unknown command " + name);
        // Rejects an option that exists but has no meaning for this command: "corvane login --port
        // 1" ends with "option --port does not apply to login". Ignoring it would let the user
        // believe that it had an effect.
        for (const auto &option : args_.options) {
            if (kGlobalOptions.count(option.first) == 0 && command->options.count(option.first) == 0)
                usage("option " + option.first + " does not apply to " + name);
        }
        return (this->*(command->run))();
    }

  private:
    // ---- settings ----

    int openSettings() {
        // settings_ is assigned only after the directory is found and the defaults are loaded, so
        // a non-null pointer means that defaults_ and credentials_ are ready as well. After a
        // failure it is still null and another call starts over.
        if (settings_) return 0;  // already open (play and record may look twice)
        std::filesystem::path dir;
        platform::Status s = platform::UserDefaults::defaultDirectory(dir);
        if (!s.ok()) return fail(Exit::settings, s.message);
        defaults_ = std::make_unique<platform::UserDefaults>(dir);
        s = defaults_->load();
        if (!s.ok()) return fail(Exit::settings, s.message);
        credentials_ = platform::openCredentialStore();
        // A store that does not persist is no error: the command goes on, and connect() can still
        // take the password from standard input.
        if (!credentials_->isPersistent()) std::cerr << "corvane: " << credentials_->notice() << "\n";
        settings_ = std::make_unique<platform::ServerSettings>(*defaults_, *credentials_);
        // Records of older versions may still hold a clear password: move it
        // into the keyring (a no-op without one, so that nothing is lost).
        int moved = 0;
        if (settings_->migrateClearPasswords(&moved).ok() && moved > 0)
            std::cerr << "corvane: moved " << moved << " stored password(s) into the keyring\n";
        return 0;
    }

    // Prints the message and hands the code back as an int, so that a command can report and leave
    // in one statement. The caller must return the result, as nothing here ends the process.
    int fail(Exit code, const std::string &message) {
        out_.error(message);
        return static_cast<int>(code);
    }

    // Works on the stored settings alone and does not log in, so servers can be added or removed
    // while they are unreachable. A missing subcommand becomes "" and ends in the usage error at
    // the bottom.
    int servers() {
        if (int rc = openSettings()) return rc;
        const std::string sub = args_.positional.size() > 1 ? args_.positional[1] : "";
        if (sub == "add") {
            if (args_.positional.size() != 3) usage("servers add ADDRESS --user NAME");
            if (!args_.has("--user")) usage("servers add needs --user");
            platform::ServerEdit edit;
            edit.address = args_.positional[2];
            edit.user = args_.get("--user");
            edit.password = readPassword(args_.has("--password-stdin"));
            // The trip through a number rejects text that is not one and normalises the rest:
            // "0443" is stored as "443". No range is checked here.
            if (args_.has("--port")) edit.port = std::to_string(number(args_.get("--port"), "--port"));
            // ssl is touched only when a flag is given, which lets an edit keep the stored choice.
            // With both flags --no-tls wins, because it is tested last.
            if (args_.has("--tls")) edit.ssl = true;
            if (args_.has("--no-tls")) edit.ssl = false;
            // The path is stored and used by later commands, which may run in another directory,
            // so a relative one is resolved against the current directory now.
            if (args_.has("--ca-file"))
                edit.caFile = std::filesystem::absolute(args_.get("--ca-file")).string();
            // Adding a server that is already there edits its record, which
            // keeps what this command does not set (port and TLS when not
            // given, the logo of the last login, the version texts, the
            // certificate authority file).
            platform::ServerRecord existing;
            std::optional<std::string> editedKey;
            // An address that already has a record is passed as the key to edit; for a new one
            // editedKey stays empty and storeServer() gets no key.
            if (settings_->record(edit.address, existing).ok()) editedKey = edit.address;
            platform::Status s = settings_->storeServer(editedKey, edit);
            // Overwrites this copy of the password once it has been stored. It stands before the
            // status check so that the failure path passes through it too; moved above
            // storeServer() it would store the X's.
            std::fill(edit.password.begin(), edit.password.end(), 'X');
            if (!s.ok()) return fail(Exit::settings, s.message);
            // Only fills a gap: with a current server already chosen, adding a second one leaves
            // the choice alone.
            if (!settings_->currentServerKey()) settings_->selectServer(edit.address);
            out_.message("server " + edit.address + " added");
            return 0;
        }
        if (sub == "list") {
            std::vector<std::string> keys;
            platform::Status s = settings_->serverList(keys);
            if (!s.ok()) return fail(Exit::settings, s.message);
            auto current = settings_->currentServerKey();
            Output::Table table({"current", "address", "port", "tls", "user"});
            for (const auto &key : keys) {
                platform::ServerRecord record;
                settings_->record(key, record);
                // current may be empty, so it is tested before it is read; then no row gets the
                // "*". Any SSL text other than exactly "YES", including none, shows as "no".
                table.rows.push_back({current && *current == key ? "*" : "", key,
                                      record.text("port").value_or(""),
                                      record.text("SSL").value_or("") == "YES" ? "yes" : "no",
                                      record.text("user").value_or("")});
            }
            out_.table(table);
            return 0;
        }
        if (sub == "remove" || sub == "use") {
            if (args_.positional.size() != 3) usage("servers " + sub + " ADDRESS");
            const std::string &key = args_.positional[2];
            // Both subcommands take one address and differ only in this call and in the message.
            // An address that the settings refuse ends in Exit::settings.
            platform::Status s =
                sub == "remove" ? settings_->deleteServer(key) : settings_->selectServer(key);
            if (!s.ok()) return fail(Exit::settings, s.message);
            out_.message(sub == "remove" ? "server " + key + " removed" : "current server: " + key);
            return 0;
        }
        // Reached by a missing or unknown subcommand. usage() does not return, so the function
        // needs no value here.
        usage("servers add|list|remove|use");
    }

    // ---- session ----

    int connect() {
        // Goes from the stored record to a logged-in client in a fixed order: settings, endpoint,
        // user, password, certificate authority, login, role. Up to the login each failure is
        // Exit::settings, since nothing has been sent yet. After it returns 0, settings_ is open
        // and MediaClient::instance() holds the session that the commands use.
        if (int rc = openSettings()) return rc;
        platform::ServerRecord record;
        platform::Status s = settings_->currentServer(record);
        if (!s.ok()) return fail(Exit::settings, s.message);
        platform::ServerEndpoint endpoint;
        s = record.endpoint(endpoint);
        if (!s.ok()) return fail(Exit::settings, s.message);
        std::string user;
        s = record.user(user);
        if (!s.ok()) return fail(Exit::settings, s.message);
        std::optional<std::string> password;
        s = settings_->password(record.key(), password);
        if (!s.ok()) return fail(Exit::settings, s.message);
        // The keyring comes first: standard input is read only when no password is stored, even if
        // --password-stdin is given.
        if (!password && args_.has("--password-stdin")) password = readPassword(true);
        if (!password)
            return fail(Exit::settings,
                        "no password stored for " + record.key() +
                            (credentials_->isPersistent()
                                 ? "; add the server again"
                                 : " (no keyring is running: give it with --password-stdin)"));
        // Set before the login so that the authority is already known when the server's
        // certificate is checked. Without a file in the record the call is skipped.
        if (!endpoint.caFile.empty() && qn_client_set_ca_file(endpoint.caFile.c_str()) != 0)
            return fail(Exit::settings, "cannot read the certificate authority file " + endpoint.caFile);

        ResultStatus status;
        // The server's own status, kept beside the client's result because loginExitFor() needs
        // both to tell a refused password from a server that failed.
        int32_t serverStatus = 0;
        MediaClient::instance()->login(&status, endpoint.host, endpoint.port, user, *password, endpoint.tls,
                                       static_cast<unsigned>(endpoint.timeout_s), &serverStatus);
        // Done before the result is looked at, so that a refused login overwrites this copy as
        // well.
        std::fill(password->begin(), password->end(), 'X');
        if (status.code != 0)
            return fail(loginExitFor(status, serverStatus), "login failed: " + status.message);

        if (args_.has("--role")) {
            std::map<std::string, corvane::media::Role> roles;
            MediaClient::instance()->getUserRoles(&status, &roles);
            if (status.code != 0) return fail(exitFor(status), status.message);
            MediaClient::instance()->setUserRole(&status, args_.get("--role"));
            // A role that cannot be set gives Exit::server whatever the code, unlike the fetch
            // above, which goes through exitFor(). The ID is added so that the user sees which one
            // was meant.
            if (status.code != 0) return fail(Exit::server, status.message + ": " + args_.get("--role"));
        }
        return 0;
    }

    // Used after a client call: success gives 0 without output, a failure is printed and turned
    // into its exit code. For the login use loginExitFor() instead, as this never gives
    // Exit::authentication.
    int check(const ResultStatus &status) {
        if (status.code == 0) return 0;
        return fail(exitFor(status), status.message);
    }

    int login() {
        if (int rc = connect()) return rc;
        // Read after connect(), which has already applied --role, so it shows the role in force.
        std::string role = MediaClient::instance()->getUserRole();
        out_.keyValues({{"server", MediaClient::instance()->host()},
                        {"user", MediaClient::instance()->user()},
                        {"role", role}});
        return 0;
    }

    int roles() {
        if (int rc = connect()) return rc;
        ResultStatus status;
        std::map<std::string, corvane::media::Role> roles;
        MediaClient::instance()->getUserRoles(&status, &roles);
        if (int rc = check(status)) return rc;
        std::string current = MediaClient::instance()->getUserRole();
        Output::Table table({"current", "id", "name"});
        for (const auto &[id, role] : roles) table.rows.push_back({id == current ? "*" : "", id, role.name});
        out_.table(table);
        return 0;
    }

    int sets() {
        if (int rc = connect()) return rc;
        ResultStatus status;
        std::map<std::string, corvane::media::MediaObjectsSet> sets;
        MediaClient::instance()->getMediaObjectSets(&status, &sets);
        if (int rc = check(status)) return rc;
        Output::Table table({"id", "name"});
        for (const auto &[id, set] : sets) table.rows.push_back({id, set.name});
        out_.table(table);
        return 0;
    }

    // The role's resource tree: sets with their members, and every object.
    int tree(std::map<std::string, corvane::media::MediaObjectsSet> &sets,
             std::map<std::string, corvane::media::MediaObject> &objects) {
        // One request fills both maps. The roles come with the same answer and are dropped here.
        ResultStatus status;
        std::map<std::string, corvane::media::Role> roles;
        MediaClient::instance()->getMediaObjects(&status, &roles, &sets, &objects);
        return check(status);
    }

    int cameras() {
        if (int rc = connect()) return rc;
        std::map<std::string, corvane::media::MediaObjectsSet> sets;
        std::map<std::string, corvane::media::MediaObject> objects;
        if (int rc = tree(sets, objects)) return rc;
        // Empty means no --set, and every object is listed. A set without members is a different
        // case: the optional then holds an empty set and nothing is listed.
        std::optional<std::set<std::string>> members;
        if (args_.has("--set")) {
            auto it = sets.find(args_.get("--set"));
            if (it == sets.end()) return fail(Exit::server, "no such set: " + args_.get("--set"));
            members = it->second.objects;
        }
        // JSON gives each object's whole attribute map, while the table below picks six columns.
        // Both apply the same member test, so they list the same objects.
        if (out_.json()) {
            std::vector<std::pair<std::string, std::map<std::string, std::string>>> list;
            for (const auto &[id, object] : objects)
                if (!members || members->count(id)) list.emplace_back(id, object.attributes);
            out_.objects(list);
            return 0;
        }
        Output::Table table({"objid", "name", "type", "ptz", "archive", "audio"});
        for (const auto &[id, object] : objects) {
            if (members && !members->count(id)) continue;
            const auto &attributes = object.attributes;  // clang 14 cannot capture a structured binding
            // A missing attribute gives an empty cell. The map is const, so operator[] cannot be
            // used, and at() would throw on an object that lacks the name.
            auto attr = [&attributes](const char *name) {
                auto a = attributes.find(name);
                return a == attributes.end() ? std::string() : a->second;
            };
            table.rows.push_back({id, attr("NAME"), attr("otype") + "/" + attr("subtype"),
                                  attr("POSITIONCTL"), attr("ARCHSTATE"), attr("AUDIO_DEVID")});
        }
        out_.table(table);
        return 0;
    }

    // The words are checked before connect(), so a mistake in them costs no login.
    int snapshot() {
        if (args_.positional.size() != 2) usage("snapshot OBJID -o FILE");
        if (!args_.has("-o")) usage("snapshot needs -o FILE");
        // Without --ts the time is 0, which asks for the current picture.
        long ts = args_.has("--ts") ? static_cast<long>(number(args_.get("--ts"), "--ts")) : 0;
        if (int rc = connect()) return rc;
        ResultStatus status;
        std::string image;
        MediaClient::instance()->getSnapshot(&status, args_.positional[1], ts, args_.has("--full") ? 1 : 0, 0,
                                             &image);
        if (int rc = check(status)) return rc;
        if (image.empty()) return fail(Exit::server, "the server sent no picture");
        // Opened only once a picture has arrived, because opening empties the file: a failed
        // request leaves an earlier picture in place.
        std::ofstream file(args_.get("-o"), std::ios::binary | std::ios::trunc);
        file.write(image.data(), static_cast<std::streamsize>(image.size()));
        file.close();
        // Tested after close(), which writes out what is still buffered, so a disk that fills up
        // at the very end is noticed too. A failed open also shows here, as the stream stays in
        // its failed state.
        if (!file) return fail(Exit::settings, "cannot write " + args_.get("-o"));
        out_.keyValues({{"file", args_.get("-o")}, {"bytes", std::to_string(image.size())}});
        return 0;
    }

    int url() {
        if (args_.positional.size() != 2) usage("url OBJID [--start T --end T]");
        // True when exactly one of the two is given. Neither means live, and both times are then
        // passed as 0.
        if (args_.has("--start") != args_.has("--end")) usage("--start and --end go together");
        long start = args_.has("--start") ? static_cast<long>(number(args_.get("--start"), "--start")) : 0;
        long end = args_.has("--end") ? static_cast<long>(number(args_.get("--end"), "--end")) : 0;
        if (int rc = connect()) return rc;
        ResultStatus status;
        std::string mediaUrl;
        MediaClient::instance()->getMediaURL(&status, &mediaUrl, args_.positional[1], args_.get("--audio"),
                                             start, end, "", "");
        if (int rc = check(status)) return rc;
        out_.keyValues({{"url", mediaUrl}});
        return 0;
    }

    int play() {
        if (args_.positional.size() != 2) usage("play OBJID|URL [--start T --end T] [--seconds N] ...");
        if (args_.has("--start") != args_.has("--end")) usage("--start and --end go together");
        if (args_.has("--tcp") && args_.has("--udp")) usage("--tcp and --udp exclude each other");
        corvane::cli::PlayOptions o;
        // Reads a number with a fraction and requires the whole text to be used. The test is
        // written as !(v > 0) because a comparison with NaN is false, so "nan" is refused along
        // with 0 and negatives. The upper limit refuses "inf" and keeps the value small enough for
        // the conversion to unsigned.
        auto positive = [](const std::string &text, const char *what) {
            char *end = nullptr;
            double v = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(v > 0) || v > 1e6)
                usage(std::string(what) + " must be a positive number: " + text);
            return v;
        };
        if (args_.has("--seconds")) o.seconds = positive(args_.get("--seconds"), "--seconds");
        if (args_.has("--speed")) o.speed = static_cast<float>(positive(args_.get("--speed"), "--speed"));
        if (args_.has("--every")) o.every = static_cast<unsigned>(positive(args_.get("--every"), "--every"));
        if (args_.has("--jitter")) {
            // Goes through number() because 0 is allowed here and positive() would refuse it. The
            // range is tested on the signed value: after the conversion -1 would be a huge
            // unsigned number.
            long long ms = number(args_.get("--jitter"), "--jitter");
            if (ms < 0 || ms > 60000) usage("--jitter must be 0 to 60000 milliseconds");
            o.jitterMs = static_cast<unsigned>(ms);
        }
        // TCP is the default, so --tcp only states it; --udp alone changes the choice.
        o.tcp = !args_.has("--udp");
        o.fallback = !args_.has("--no-fallback");
        o.stats = args_.has("--stats");
        o.framesDir = args_.get("--frames");
        o.wavPath = args_.get("--audio");
        // Last among the steps that can fail here, because for an OBJID it logs in and asks the
        // server. The tests below need the URL that it fills in.
        if (int rc = mediaTarget(&o.url)) return rc;
        // Any of three signs marks the stream as recorded rather than live: a time span on the
        // command line, a local clip, or an archive marker in the URL. The last also covers an
        // archive URL pasted from the url command, where --start is not given.
        o.recorded = args_.has("--start") || o.url.rfind("file://", 0) == 0 ||
                     o.url.find("stream=archive") != std::string::npos;
        return corvane::cli::runPlay(o, std::cout, std::cerr);
    }

    // The stream of a play or record command: a URL as given, or the media
    // URL of an OBJID (live, or archive with --start and --end) from the server.
    int mediaTarget(std::string *url) {
        // The caller must have checked that there are two positional arguments and that --start
        // and --end come together; only --start is tested below. An argument with "://" is taken
        // as a URL, anything else as an OBJID.
        const std::string &target = args_.positional[1];
        if (target.find("://") != std::string::npos) {
            if (args_.has("--start")) usage("--start and --end need an OBJID, not a URL");
            // A URL says where the stream is (without a port, an http://
            // URL is port 80 in plain HTTP): no session is needed for it.
            *url = target;
            return 0;
        }
        long start = args_.has("--start") ? static_cast<long>(number(args_.get("--start"), "--start")) : 0;
        long end = args_.has("--end") ? static_cast<long>(number(args_.get("--end"), "--end")) : 0;
        // An empty span is refused like a reversed one: --start 100 --end 100 is an error. Without
        // --start both values are 0 and mean live, so the test is skipped.
        if (args_.has("--start") && end <= start) usage("--end must be after --start");
        if (int rc = connect()) return rc;
        ResultStatus status;
        MediaClient::instance()->getMediaURL(&status, url, target, "", start, end, "", "");
        return check(status);
    }

    // Unlike play, this requires --seconds, so that a recording of a live stream has an end.
    int record() {
        if (args_.positional.size() != 2 || !args_.has("-o") || !args_.has("--seconds"))
            usage("record OBJID|URL --seconds N -o CLIP.mkv [--start T --end T]");
        if (args_.has("--start") != args_.has("--end")) usage("--start and --end go together");
        if (args_.has("--tcp") && args_.has("--udp")) usage("--tcp and --udp exclude each other");
        corvane::cli::RecordOptions o;
        char *endp = nullptr;
        const std::string secs = args_.get("--seconds");
        o.seconds = std::strtod(secs.c_str(), &endp);
        // The same form of test as in play(), so "nan" is refused too, but with a limit of 86400
        // seconds, one day.
        if (secs.empty() || *endp != '\0' || !(o.seconds > 0) || o.seconds > 86400)
            usage("--seconds must be a positive number: " + secs);
        o.path = args_.get("-o");
        o.tcp = !args_.has("--udp");
        o.fallback = !args_.has("--no-fallback");
        if (int rc = mediaTarget(&o.url)) return rc;
        corvane::cli::RecordResult r = corvane::cli::runRecord(o);
        // Printed before the result is judged, so the notice is seen after a failure as well. It
        // goes to standard error and leaves the JSON on standard output intact.
        if (!r.notice.empty()) std::cerr << "corvane: " << r.notice << "\n";
        if (r.exitCode != 0) {
            // The result already carries a number for the exit status, so the error is printed
            // directly instead of through fail(), which takes an Exit.
            out_.error(r.message);
            return r.exitCode;
        }
        out_.keyValues({{"file", o.path}, {"codec", r.codec}, {"frames", std::to_string(r.frames)}});
        return 0;
    }

    // Prints the newest events once, or with --follow keeps polling and prints what it has not
    // shown yet. The object list and the filter are built once before the loop, so a camera added
    // on the server meanwhile is not picked up until the command is run again.
    int events() {
        int count = args_.has("--count") ? static_cast<int>(number(args_.get("--count"), "--count")) : 20;
        if (count <= 0) usage("--count must be positive");
        int interval =
            args_.has("--interval") ? static_cast<int>(number(args_.get("--interval"), "--interval")) : 3;
        // 0 means no time limit. The value matters only with --follow, since without it the loop
        // ends after the first round.
        long long seconds = args_.has("--seconds") ? number(args_.get("--seconds"), "--seconds") : 0;
        if (int rc = connect()) return rc;
        std::map<std::string, corvane::media::MediaObjectsSet> sets;
        std::map<std::string, corvane::media::MediaObject> objects;
        if (int rc = tree(sets, objects)) return rc;
        std::set<std::string> objids;
        if (args_.has("--set")) {
            auto it = sets.find(args_.get("--set"));
            if (it == sets.end()) return fail(Exit::server, "no such set: " + args_.get("--set"));
            objids = it->second.objects;
        } else {
            for (const auto &[id, object] : objects) objids.insert(id);
        }
        std::string filter = corvane::media::eventListFilter(
            std::vector<std::string>(objids.begin(), objids.end()), static_cast<unsigned>(count));
        std::string role = MediaClient::instance()->getUserRole();

        // Static so that the signal handlers can reach it: std::signal takes a plain function
        // pointer, which a lambda gives only when it captures nothing. The handlers do no more
        // than set this flag; the loop does the leaving.
        static std::atomic<bool> stop{false};
        std::signal(SIGINT, [](int) { stop = true; });
        std::signal(SIGTERM, [](int) { stop = true; });
        // Numbers of the events printed so far. Each poll asks for the newest ones again, so
        // answers overlap: if one holds 7, 8, 9 and the next 8, 9, 10, only 10 is printed the
        // second time.
        std::set<unsigned> shown;
        // A steady clock, so that setting the system time does not shorten or stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        bool first = true;
        for (;;) {
            ResultStatus status;
            std::map<unsigned, corvane::media::Event> events;
            MediaClient::instance()->getEvents(&status, &events, role, filter);
            if (int rc = check(status)) return rc;
            std::vector<std::map<std::string, std::string>> fresh;
            // The map is ordered by event number, so walking it backwards puts the highest number
            // first. insert() reports whether the number was new, which tests and records it in
            // one step.
            for (auto it = events.rbegin(); it != events.rend(); ++it)
                if (shown.insert(it->first).second) fresh.push_back(it->second.attributes);
            // The first round is printed even when it is empty, so that a run without events still
            // produces output; later rounds are silent unless something is new.
            if (first || !fresh.empty()) out_.events(fresh, first);
            first = false;
            if (!args_.has("--follow") || stop) break;
            // Checked between polls, after the answer is printed. With --seconds 10 and an
            // interval of 3 the polls fall at about 0, 3, 6, 9 and 12 seconds, and the one at 12
            // is the last.
            if (seconds > 0 && std::chrono::steady_clock::now() >= deadline) break;
            // Waits in slices of 100 ms, 30 of them for an interval of 3, so that an interrupt is
            // noticed within about a tenth of a second and not only after the whole interval.
            for (int i = 0; i < interval * 10 && !stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Leaves before another request is sent. An interrupt is the normal way to end
            // --follow, so the command returns 0.
            if (stop) break;
        }
        return 0;
    }

    int eventAction(const char *action) {
        if (args_.positional.size() != 2) usage(std::string(action) + " EVENTID");
        // Called only for its check, which stops a wrong identifier before the login. The text
        // itself is sent, not the parsed number.
        number(args_.positional[1], "EVENTID");
        if (int rc = connect()) return rc;
        ResultStatus status;
        MediaClient::instance()->submitEventAction(&status, action, args_.positional[1]);
        if (int rc = check(status)) return rc;
        out_.message(std::string("event ") + args_.positional[1] + ": " + action + " sent");
        return 0;
    }
    // The command table holds methods without arguments, so ack and clear each need one of their
    // own to pass the action.
    int ack() { return eventAction("ack"); }
    int clear() { return eventAction("clear"); }

    int ptz() {
        if (args_.positional.size() != 3) usage("ptz OBJID COMMAND [--mode step|preset]");
        const std::string &command = args_.positional[2];
        std::string mode = args_.get("--mode");
        // Derived from the command when --mode is absent: "goto=3" and "save=3" give preset,
        // "move=left" and "zoom=in" give step. An explicit --mode wins, even if it does not suit
        // the command.
        if (mode.empty())
            mode = (command.rfind("goto=", 0) == 0 || command.rfind("save=", 0) == 0) ? "preset" : "step";
        if (mode != "step" && mode != "preset") usage("--mode is step or preset");
        if (int rc = connect()) return rc;
        ResultStatus status;
        MediaClient::instance()->performPTZCommand(&status, args_.positional[1], mode, command);
        if (int rc = check(status)) return rc;
        out_.message("ptz " + args_.positional[1] + " " + mode + " " + command + ": done");
        return 0;
    }

    int registerDevice() {
        if (int rc = connect()) return rc;
        // settings_ can be used here because connect() has opened it.
        platform::GeneralSettings general = settings_->generalSettings();
        char host[256] = {};
        // gethostname need not write a terminator when it cuts a long name. The array starts out
        // as zeros and its last byte is not offered to the call, so host is a valid string in any
        // case.
        gethostname(host, sizeof host - 1);
        ResultStatus status;
        std::string objid;
        corvane::media::PushMediaClient push;
        push.registerDevice(&status, &objid, vendorIdentifier(), general.registrationName(host),
                            general.registrationNumber(), "h264");
        if (int rc = check(status)) return rc;
        // A call that succeeds without naming the object counts as a failure, as there would be no
        // identifier to print.
        if (objid.empty()) return fail(Exit::server, "the server did not name the new object");
        out_.keyValues({{"objid", objid}});
        return 0;
    }

    int info() {
        if (int rc = connect()) return rc;
        ResultStatus status;
        std::map<std::string, std::string> info;
        MediaClient::instance()->getServerInfo(&status, &info);
        if (int rc = check(status)) return rc;
        // keyValues() takes a list of pairs; copying from the map gives the lines in the order of
        // their keys.
        std::vector<std::pair<std::string, std::string>> pairs(info.begin(), info.end());
        out_.keyValues(pairs);
        return 0;
    }

    Args args_;
    Output &out_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    std::unique_ptr<platform::CredentialStore> credentials_;
    std::unique_ptr<platform::ServerSettings> settings_;
};

// The commands, in the order of the general usage.
const std::vector<Cli::Command> &Cli::commands() {
    static const char *serversSection = "Servers (kept in $XDG_CONFIG_HOME/corvane/, passwords in the desktop keyring):";
    static const char *serverSection = "Commands on the current server (each logs in first):";
    // Built on the first call and kept until the process ends, which find() relies on when it
    // returns a pointer into it. To add a command, write its method, add a row here with the
    // options it takes, and put any new option into kOptionTakesValue.
    static const std::vector<Command> table = {
        {"servers", serversSection,
         R"(  servers add ADDRESS --user NAME [--password-stdin] [--port N] [--tls|--no-tls] [--ca-file PEM]
  servers list
  servers remove ADDRESS
  servers use ADDRESS
)",
         R"(usage: corvane servers add ADDRESS --user NAME [--password-stdin] [--port N] [--tls|--no-tls]
                           [--ca-file PEM]
       corvane servers list
       corvane servers remove ADDRESS
       corvane servers use ADDRESS

Keeps the servers in $XDG_CONFIG_HOME/corvane/ and their passwords in the
desktop keyring. "add" asks for the password (or reads one line from
standard input with --password-stdin); a new server gets port 443 and TLS
unless --port or --no-tls say otherwise; adding a server that is already
there updates it and keeps its other fields. --ca-file trusts the
certificate authority in PEM of a server with its own. The first server
added becomes the current one; "use" chooses another.
)",
         {"--user", "--port", "--tls", "--no-tls", "--ca-file"}, &Cli::servers},
        {"login", serverSection,
         R"(  login                              log in and report the default role
)",
         R"(usage: corvane [--role ID] login

Logs into the current server and reports the server, the user and the
default role (or the role given with --role).
)",
         {}, &Cli::login},
        {"roles", serverSection,
         R"(  roles                              roles of the user
)",
         R"(usage: corvane [--json] roles

The roles of the user; the current one is marked with "*".
)",
         {}, &Cli::roles},
        {"sets", serverSection,
         R"(  sets                               camera sets of the role
)",
         R"(usage: corvane [--json] [--role ID] sets

The camera sets of the role (the default role, or --role ID).
)",
         {}, &Cli::sets},
        {"cameras", serverSection,
         R"(  cameras [--set ID]                 cameras and devices with their attributes
)",
         R"(usage: corvane [--json] [--role ID] cameras [--set ID]

The cameras and devices of the role, or of one of its sets, with their
type, PTZ control, archive and audio source; --json gives every attribute.
)",
         {"--set"}, &Cli::cameras},
        {"snapshot", serverSection,
         R"(  snapshot OBJID -o FILE [--ts T] [--full]
                                     save a still image (T: seconds since the epoch)
)",
         R"(usage: corvane snapshot OBJID -o FILE [--ts T] [--full]

Saves a still image of the camera: the current one, or the one at time T
(seconds since the epoch) with --ts; half size unless --full.
)",
         {"-o", "--ts", "--full"}, &Cli::snapshot},
        {"url", serverSection,
         R"(  url OBJID [--start T --end T] [--audio OBJID]
                                     authorised media URL, live or archive
)",
         R"(usage: corvane url OBJID [--start T --end T] [--audio OBJID]

The authorised media URL of the camera: live, or the archive from T to T
(seconds since the epoch); --audio pairs an audio source with it.
)",
         {"--start", "--end", "--audio"}, &Cli::url},
        {"events", serverSection,
         R"(  events [--count N] [--set ID] [--follow] [--interval S] [--seconds S]
                                     newest alert-log events
)",
         R"(usage: corvane [--json] [--role ID] events [--count N] [--set ID] [--follow] [--interval S]
                                      [--seconds S]

The newest N (default 20) alert-log events of the role's objects, or of one
set's. --follow keeps asking every S seconds (default 3) and prints the new
ones, until interrupted or, with --seconds, for that long.
)",
         {"--count", "--set", "--follow", "--interval", "--seconds"}, &Cli::events},
        {"ack", serverSection,
         R"(  ack EVENTID | clear EVENTID        acknowledge or clear an event
)",
         R"(usage: corvane ack EVENTID

Acknowledges an event that requires acknowledgment.
)",
         {}, &Cli::ack},
        {"clear", serverSection,
         "",
         R"(usage: corvane clear EVENTID

Clears an event that can be cleared.
)",
         {}, &Cli::clear},
        {"ptz", serverSection,
         R"(  ptz OBJID COMMAND [--mode step|preset]
                                     e.g. move=left, zoom=in, goto=3, save=3
)",
         R"(usage: corvane ptz OBJID COMMAND [--mode step|preset]

Moves a PTZ camera: COMMAND is move=up|down|left|right|upleft|upright|
downleft|downright or zoom=in|out (mode step), save=N or goto=N (mode
preset, chosen by itself for save= and goto=).
)",
         {"--mode"}, &Cli::ptz},
        {"register", serverSection,
         R"(  register                           register this device as a camera
)",
         R"(usage: corvane register

Registers this machine as a camera of the current server and prints the
new object's identifier; the name and number come from the general settings.
)",
         {}, &Cli::registerDevice},
        {"play", serverSection,
         R"(  play OBJID|URL [--start T --end T] [--seconds N] [--tcp|--udp] [--no-fallback] [--speed X]
       [--frames DIR [--every N]] [--audio FILE.wav] [--jitter MS] [--stats]
                                     play a camera live (or an archive span) and
                                     summarise each stream (average delay from frame
                                     time to delivery, or for archives and clips the
                                     lag behind the stream's pace); every Nth picture as PNG;
                                     --stats prints the reception reports (RTSP)
)",
         R"(usage: corvane play OBJID|URL [--start T --end T] [--seconds N] [--tcp|--udp] [--no-fallback] [--speed X]
                     [--frames DIR [--every N]] [--audio FILE.wav] [--jitter MS] [--stats]

Plays a camera live (or an archive span from T to T), or a URL, and
summarises each stream: the average delay from frame time to delivery, or
for archives and clips the lag behind the stream's pace. --frames keeps
every Nth picture as PNG, --audio the sound as WAV, --stats prints the
reception reports (RTSP). An http:// URL without a port goes to port 80,
in plain HTTP, whichever server it names. An RTSP server that refuses the
transport asked for (TCP by default) is set up over the other one, and a
session over UDP that brings no media within 5 s is set up again over TCP;
--no-fallback keeps to the transport asked for.
)",
         {"--start", "--end", "--seconds", "--tcp", "--udp", "--no-fallback", "--speed", "--frames", "--every", "--audio", "--jitter", "--stats"}, &Cli::play},
        {"record", serverSection,
         R"(  record OBJID|URL --seconds N -o CLIP.mkv [--start T --end T] [--tcp|--udp] [--no-fallback]
                                     store a live or archive stream as a clip
                                     that plays back with play file://CLIP.mkv
  (an http:// URL without a port goes to port 80, in plain HTTP)
)",
         R"(usage: corvane record OBJID|URL --seconds N -o CLIP.mkv [--start T --end T] [--tcp|--udp]
                       [--no-fallback]

Stores a live or archive stream as a clip that plays back with
corvane play file://CLIP.mkv.
)",
         {"--seconds", "-o", "--start", "--end", "--tcp", "--udp", "--no-fallback"}, &Cli::record},
        {"info", serverSection,
         R"(  info                               server information
)",
         R"(usage: corvane [--json] info

The server's information (version and the like).
)",
         {}, &Cli::info},
    };
    return table;
}

}  // namespace

int main(int argc, char **argv) {
    Args args = parseArgs(argc, argv);
    // Answered before a Cli exists, so the help of a command works without settings, a keyring or
    // a server. Options are not matched against the command here, since that happens in run().
    if (args.has("--help") && !args.positional.empty()) {
        const Cli::Command *command = Cli::find(args.positional[0]);
        if (command == nullptr) usage("unknown command " + args.positional[0]);
        std::cout << command->usage;
        return 0;
    }
    // A bare "corvane" prints the same text as --help but returns the usage status, so that a
    // script that lost its arguments does not take it for success.
    if (args.has("--help") || args.positional.empty()) {
        std::cout << Cli::generalUsage();
        return args.has("--help") ? 0 : static_cast<int>(Exit::usage);
    }
    // The log handler is chosen before any command runs, so that it is in place for the first
    // message of the library.
    if (args.has("--verbose")) {
        qn_client_set_log_handler([](int, const char *line, void *) { std::fputs(line, stderr); }, nullptr);
    } else {
        // An empty handler takes the lines and drops them, so nothing is printed without
        // --verbose.
        qn_client_set_log_handler([](int, const char *, void *) {}, nullptr);
    }
    // Declared before cli, which keeps a reference to it: locals are destroyed in reverse order,
    // so the Output outlives its user.
    Output out(args.has("--json"));
    Cli cli(args, out);
    int rc = cli.run();
    std::cout.flush();
    // The session ends with the process: the logout goes out on the reactor
    // thread; give it a moment so that the server can close the session.
    std::fflush(stdout);
    return rc;
}
