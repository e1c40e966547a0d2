// corvane-sim: a simulated surveillance server on loopback addresses for
// tests, demos and benchmarks. See sim/README.md.
#include "HttpServer.h"
#include "Scenario.h"
#include "Simulator.h"
#include "Tls.h"
#include "rtsp/RtspServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#ifndef CORVANE_SIM_DEFAULT_SCENARIO
// The build may set this path itself. The fallback is relative, so it resolves against the working
// directory, and defaultScenario uses it only when no installed scenario exists.
#define CORVANE_SIM_DEFAULT_SCENARIO "scenarios/default.json"
#endif

namespace {

namespace fs = std::filesystem;

// The ports are optional so that an explicit 0 differs from an option that was not given. main
// fills an unset port from the scenario and then from its own default.
struct Options {
    std::string scenario;
    std::string address = "127.0.0.1";
    std::optional<uint16_t> httpPort;
    std::optional<uint16_t> httpsPort;
    std::optional<uint16_t> rtspPort;
    bool control = false;
    std::string stateDir;
    std::string certHost;
};

// Bad arguments and --help both end here with status 2, while failures at run time return 1 from
// main. std::exit skips the destructors of main's locals, so call this only before the temporary
// state directory exists.
[[noreturn]] void usage(const std::string &problem) {
    std::cerr << "corvane-sim: " << problem << "\n"
              << "usage: corvane-sim [--scenario FILE] [--address ADDR] [--http-port N] [--https-port N]\n"
              << "                   [--rtsp-port N] [--control] [--state-dir DIR] [--cert-host NAME]\n";
    std::exit(2);
}

uint16_t parsePort(const std::string &text) {
    char *end = nullptr;
    // strtol stops at the first character that is no digit, so "80x" leaves end on the x and is
    // refused. A number too large for long comes back as LONG_MAX and fails the range check. Port
    // 0 is accepted.
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 65535) usage("bad port " + text);
    return static_cast<uint16_t>(value);
}

Options parseOptions(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. With "--http-port 8080" at i=1, i is 2 afterwards.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--scenario") {
            options.scenario = value();
        } else if (arg == "--address") {
            options.address = value();
        } else if (arg == "--http-port") {
            options.httpPort = parsePort(value());
        } else if (arg == "--https-port") {
            options.httpsPort = parsePort(value());
        } else if (arg == "--rtsp-port") {
            options.rtspPort = parsePort(value());
        } else if (arg == "--control") {
            options.control = true;
        } else if (arg == "--state-dir") {
            options.stateDir = value();
        } else if (arg == "--cert-host") {
            options.certHost = value();
        } else if (arg == "-h" || arg == "--help") {
            usage("help");
        } else {
            usage("unknown option " + arg);
        }
    }
    return options;
}

// The default scenario installed next to the binary wins over the one of
// the source tree the binary was built from.
std::string defaultScenario(const char *argv0) {
    std::error_code ec;
    // The link names the running binary whatever the working directory or PATH, and argv0 is only
    // the fallback. A binary at /opt/sim/corvane-sim looks for /opt/sim/scenarios/default.json.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) self = fs::absolute(argv0);
    fs::path installed = self.parent_path() / "scenarios" / "default.json";
    if (fs::exists(installed)) return installed.string();
    return CORVANE_SIM_DEFAULT_SCENARIO;
}

}  // namespace

int main(int argc, char **argv) {
    Options options = parseOptions(argc, argv);
    // The default action of SIGPIPE ends the process. Ignored, a write to a client that has gone
    // fails with an error on that connection alone.
    std::signal(SIGPIPE, SIG_IGN);

    boost::system::error_code ec;
    // Only numeric addresses pass, so a host name such as localhost is refused. The parsed form
    // serves these checks; the servers below get the original string.
    auto address = boost::asio::ip::make_address(options.address, ec);
    if (ec) usage("bad address " + options.address);
    if (options.control && !address.is_loopback()) {
        // Whoever reaches the control interface can rewrite every answer.
        usage("--control is only allowed on a loopback address");
    }

    // Set only when this run made the directory itself. A directory given with --state-dir is
    // therefore kept, with the CA in it. It lives outside the try block so that both exits can
    // remove it.
    std::string createdStateDir;
    try {
        if (options.scenario.empty()) options.scenario = defaultScenario(argv[0]);
        corvane::sim::Scenario scenario = corvane::sim::loadScenario(options.scenario);

        const bool root = ::geteuid() == 0;
        // The command line wins over the scenario, which wins over the default. Ports below 1024
        // normally need root, so other users default to 0, which lets the system pick a free port.
        uint16_t httpPort = options.httpPort.value_or(scenario.ports.http.value_or(root ? 80 : 0));
        uint16_t httpsPort = options.httpsPort.value_or(scenario.ports.https.value_or(root ? 443 : 0));
        uint16_t rtspPort = options.rtspPort.value_or(scenario.ports.rtsp.value_or(root ? 554 : 0));

        if (options.stateDir.empty()) {
            // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string and
            // holds the real path afterwards.
            std::string pattern = (fs::temp_directory_path() / "corvane-sim-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr)
                throw std::runtime_error("cannot create a state directory");
            options.stateDir = createdStateDir = pattern;
        }
        corvane::sim::TlsFiles tls =
            corvane::sim::prepareTls(options.stateDir, options.address, options.certHost);

        // One thread runs this context, so handlers of the servers never overlap. The objects
        // below refer to each other and are destroyed in reverse order, listeners first.
        boost::asio::io_context io(1);
        corvane::sim::Simulator simulator(io, std::move(scenario), {options.control});
        corvane::sim::RtspServer rtsp(io, simulator.state(), options.address, rtspPort);
        auto handler = [&simulator, &rtsp, &options](corvane::sim::HttpRequest &request) {
            // The RTSP faults share the control endpoint's rules: enabled, plain listener only.
            if (options.control && !request.tls) {
                if (auto reply = rtsp.control(request)) return std::move(*reply);
            }
            return simulator.handle(request);
        };
        corvane::sim::HttpListener http(io, options.address, httpPort, nullptr, handler);
        corvane::sim::HttpListener https(io, options.address, httpsPort,
                                         corvane::sim::makeServerTlsContext(tls.serverCert, tls.serverKey),
                                         handler);
        // A port requested as 0 is known only once its listener exists, so the endpoints are read
        // back from the servers, and before any of them starts.
        simulator.setEndpoints({options.address, http.port(), rtsp.port()});
        http.start();
        https.start();
        rtsp.start();

        boost::asio::signal_set signals(io, SIGTERM, SIGINT);
        signals.async_wait([&io](const boost::system::error_code &, int) { io.stop(); });

        // std::endl flushes the line, so a parent process reading through a pipe sees it at once.
        // The ports are the actual ones, not the requested ones.
        std::cout << "corvane-sim ready address=" << options.address << " http=" << http.port()
                  << " https=" << https.port() << " rtsp=" << rtsp.port() << " ca=" << tls.caCert << std::endl;
        io.run();
        rtsp.stop();
        std::cerr << "corvane-sim: stopped\n";
    } catch (const std::exception &error) {
        std::cerr << "corvane-sim: " << error.what() << "\n";
        if (!createdStateDir.empty()) {
            std::error_code removeError;
            fs::remove_all(createdStateDir, removeError);
        }
        return 1;
    }
    if (!createdStateDir.empty()) {
        std::error_code removeError;
        fs::remove_all(createdStateDir, removeError);
    }
    return 0;
}
