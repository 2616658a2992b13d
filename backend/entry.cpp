// vyn-backend: the local server and tool host.
#include <CLI/CLI.hpp>

int main(int argc, char** argv)
{
    CLI::App app{"vyn-backend: Plimo's local server and tool host"};
    app.set_version_flag("--version", PLIMO_VERSION);
    CLI11_PARSE(app, argc, argv);
    return 0;
}
