// plimo-stand-ins: the cloud stand-ins (router, identity provider, public
// content site) on loopback, for tests and local runs. Prints the bound
// addresses, one "name=value" per line, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "stand_ins/stand_ins.hpp"
#include "stand_ins/server/tls.hpp"
#include "stand_ins/state_folder.hpp"

namespace si = plimo::stand_ins;

int main(int argc, char** argv)
{
    CLI::App app{"Plimo cloud stand-ins: router, identity provider and public content site on loopback", "plimo-stand-ins"};
    si::StandInsOptions options;
    bool tls = false;
    std::string cert;
    std::string key;
    // Kept as a plain integer so that it can be parsed and shown as a default; it becomes a
    // duration after parsing.
    long long keepalive_ms = si::DEFAULT_KEEPALIVE_INTERVAL.count();
    bool require_token = false;
    app.add_option("--host", options.host, "address to bind")->capture_default_str();
    app.add_option("--router-port", options.router_port, "router port (0: any free port)");
    app.add_option("--idp-port", options.identity_port, "identity provider port (0: any free port)");
    app.add_option("--content-port", options.content_port, "public content site port (0: any free port)");
    app.add_option("--hub-port", options.hub_port, "model hub port (0: any free port)");
    app.add_option("--hub-dir", options.hub.dir, "folder whose files the model hub serves");
    long long hub_piece_ms = 0;
    app.add_option("--hub-piece-ms", hub_piece_ms, "pause after each 256 KiB the model hub sends");
    app.add_flag("--tls", tls, "serve HTTPS and WSS (a throwaway certificate unless --tls-cert and --tls-key)");
    app.add_option("--tls-cert", cert, "certificate chain (PEM)");
    app.add_option("--tls-key", key, "private key (PEM)");
    app.add_option("--keepalive-ms", keepalive_ms, "keep-alive interval of idle event streams")->capture_default_str();
    app.add_flag("--require-token", require_token, "protected router calls need a bearer token");
    app.add_option("--realm", options.identity.realm, "identity provider realm")->capture_default_str();
    app.add_flag("--demo", options.demo.enabled,
                 "play a scripted agent run for every message; sign-in codes are approved by the sign-in page "
                 "or after a few seconds");
    std::string state_dir;
    app.add_option("--state-dir", state_dir,
                   "folder that keeps the sign-in, the tasks and their history, and the ports across restarts "
                   "(default: memory only)");
    // This macro returns from main on a parse error and also for --help, so the bound variables
    // hold their final values only below it.
    CLI11_PARSE(app, argc, argv);
    options.state_dir = state_dir;
    options.hub.piece_delay = std::chrono::milliseconds(hub_piece_ms);

    quorv_ai_agent_vyn::common::configure_logging(spdlog::level::warn);
    options.router.keepalive_interval = std::chrono::milliseconds(keepalive_ms);
    options.router.require_token = require_token;

    std::filesystem::path generated;
    try {
        // Naming a certificate or key turns TLS on even without --tls.
        if (tls || !cert.empty() || !key.empty()) {
            if (cert.empty() != key.empty()) {
                std::cerr << "plimo-stand-ins: --tls-cert and --tls-key go together\n";
                return 2;
            }
            if (cert.empty()) {
                // mkdtemp replaces the six X characters in place, so the string must be writable
                // and holds the real folder name afterwards.
                std::string pattern = (std::filesystem::temp_directory_path() / "plimo-stand-ins-XXXXXX").string();
                if (!::mkdtemp(pattern.data())) {
                    std::cerr << "plimo-stand-ins: mkdtemp " << pattern << " failed\n";
                    return 1;
                }
                // Recorded before the certificate is made: if that throws, the handlers below
                // still find the folder and remove it.
                generated = pattern;
                options.tls = si::make_throwaway_certificate(generated);
            } else {
                options.tls = si::TlsFiles{.certificate = cert, .private_key = key};
            }
        }

        // The signals are waited for below; blocked before the loop thread
        // starts so that it inherits the mask and never takes them.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        // A signal that arrives while the servers are starting stays pending, and sigwait then
        // returns at once instead of the signal being lost.
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

        si::StandIns stand_ins(options);
        stand_ins.start();
        // Printed after start() because a port given as 0 is chosen when the socket is bound.
        std::cout << "router=" << stand_ins.router_url() << "\n"
                  << "identity=" << stand_ins.identity_issuer() << "\n"
                  << "content=" << stand_ins.content_url() << "\n"
                  << "hub=" << stand_ins.hub_url() << "\n";
        // Lets a client find the certificate to trust, which matters most for the throwaway one,
        // whose path differs from run to run.
        if (options.tls) std::cout << "ca=" << options.tls->certificate.string() << "\n";
        // Printed last, so a program reading the output knows that the addresses are complete.
        // std::endl flushes, without which the lines could sit in the buffer when stdout is a
        // pipe.
        std::cout << "ready" << std::endl;

        int sig = 0;
        // Blocks the main thread for the life of the process; requests are served on the loop
        // thread meanwhile.
        sigwait(&stop_signals, &sig);
        stand_ins.stop();
    } catch (const si::StateInUse& e) {
        // Status 3: the program that holds the folder is running already.
        std::cerr << "plimo-stand-ins: " << e.what() << "\n";
        if (!generated.empty()) std::filesystem::remove_all(generated);
        return 3;
    } catch (const std::exception& e) {
        std::cerr << "plimo-stand-ins: " << e.what() << "\n";
        if (!generated.empty()) std::filesystem::remove_all(generated);
        return 1;
    }
    if (!generated.empty()) {
        // This is outside the try block, so the overload that reports through an error code is
        // used: a failed cleanup must not end a normal stop with an uncaught exception.
        std::error_code ec;
        std::filesystem::remove_all(generated, ec);
    }
    return 0;
}
