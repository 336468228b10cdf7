// The help and version commands and the wrapping of usage texts.
#include "cli_help.h"

#include "cli_commands.h"
#include "cli_output.h"
#include "vplib/vp_product.h"

namespace VP_CLI {

namespace {

constexpr int kTerminalWidth = 80;

} // namespace

// An empty topic lists the commands marked `listed`; any other topic prints the usage text of the
// command FindCommand returns, or says that there is none.
void PrintHelp(const wxString& /*executable*/, const wxString& topic)
{
    const char prefix = g_CommandPrefixes.front();
    if (topic.empty()) {
        Print(stdout,
              "Talvek command-line interface\n\nExecutes basic operations on pools, like mounting and "
              "optimizing\nList of commands:\n\n");
        // The temporary strings give %s a terminated text and live until Print returns.
        for (const CommandDescription& row : g_SupportedCommands)
            if (row.listed)
                Print(stdout, "  %c%-14s - %s\n", prefix, std::string(row.name).c_str(),
                      std::string(row.short_help).c_str());
        Print(stdout, "\nType %chelp <command name> for extended help on the available commands.\n", prefix);
        return;
    }
    const std::string name = utf8(topic);
    if (const CommandDescription* row = FindCommand(name)) {
        const wxString usage = wxString::FromUTF8(row->usage.data(), row->usage.size());
        Print(stdout, "\n%s\n", utf8(FitStringIntoTerminal(usage, kTerminalWidth)).c_str());
        return;
    }
    Print(stdout, "%s is not a valid command name\n", name.c_str());
}

void PrintVersion()
{
    // The line is put with a line end of its own: an empty line follows.
    Print(stdout, "Talvek version %s\n\n", utf8(VP::ProductVersion).c_str());
}

// Turns blanks into line breaks without changing the text's length. `start` is the first character
// of the current line and `blank` the last space in it. With width 10, "one two three" reaches ten
// characters at the "h", so the space before "three" becomes the break.
wxString FitStringIntoTerminal(const wxString& text, int width)
{
    wxString out = text;
    std::size_t start = 0;
    std::size_t blank = wxString::npos;
    for (std::size_t i = 0; i < out.length(); ++i) {
        const wxUniChar c = out[i];
        if (c == '\n') {
            start = i + 1;
            blank = wxString::npos;
        } else if (c == ' ') {
            blank = i;
        }
        // A width of zero or less turns wrapping off. The break comes when the line reaches the
        // full width, so a wrapped line stays shorter than that.
        if (width > 0 && i + 1 - start == static_cast<std::size_t>(width)) {
            if (blank != wxString::npos) {
                out[blank] = '\n';
                start = blank + 1;
                blank = wxString::npos;
            } else {
                // A word that fills the line is not cut; counting simply starts again behind it.
                start = i + 1;
            }
        }
    }
    return out;
}

} // namespace VP_CLI
