// The program: the GTK desktop shell running the back end's start-up.
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "platform/linux/desktop/gtk_shell.hpp"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    auto shell = ombri::platform::desktop::make_gtk_shell();
    return ombri::app_main(args, *shell);
}
