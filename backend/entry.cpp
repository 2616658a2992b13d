// vyn-backend: the local server and tool host.
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/startup/main.hpp"

int main(int argc, char** argv)
{
    // Child consoles need no hiding off Windows; start-up is all in main.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return quorv_ai_agent_vyn::main(args);
}
