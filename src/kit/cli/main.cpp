// tandrel-kit: the tool kit's command line.
#include "cli/command_line.h"

#ifdef _WIN32
#include "io/windows_text.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        // Windows supplies each argument as UTF-16, so it is converted to UTF-8 first; the loop
        // starts at 1 to skip the program name.
        args.push_back(tandrel::kit::WideToUtf8(argv[i]));
    }
    tandrel::kit::SystemConsole console;
    return tandrel::kit::RunCommandLine(args, console);
}
#else
int main(int argc, char** argv) {
    // Arguments are copied as given, without the program name.
    std::vector<std::string> args(argv + 1, argv + argc);
    tandrel::kit::SystemConsole console;
    return tandrel::kit::RunCommandLine(args, console);
}
#endif
