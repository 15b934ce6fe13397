// The attach and terminals commands: open one of the agent's terminals in
// the terminal app the user is typing in, or list them. Both are short-lived
// clients of the running daemon's local client socket; the terminal keeps
// running in the agent when the command ends. The pieces that decide
// something (the detach key, the choice of terminal, the list lines, the
// titles and closing notes) are plain functions here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "quenlor/v1/terminal.pb.h"

namespace CLI {
class App;
}

namespace quenlor::cmd {

/// The client names of this command's screens.
inline constexpr std::string_view kComputerClient = "computer";
inline constexpr std::string_view kHerdrClient = "herdr";
/// The window title of an attached terminal.
inline constexpr std::string_view kAttachTitle = "Quenlor terminal";
/// What a program sends to switch a console into win32 input mode; never shown.
inline constexpr std::string_view kWin32InputModeOn = "\x1b[?9001h";

/// Adds `attach` and `terminals` to the root command.
void addAttachCommands(CLI::App& root);

/// The index of the detach key in b (Ctrl-], 0x1D, or its key-down record
/// in win32 input mode), or -1.
int detachKeyIndex(std::string_view b);

/// b without any whole occurrence of kWin32InputModeOn.
std::string stripWin32InputMode(std::string_view b);

/// Whether a client name is the phone's: "phone" and whatever follows.
bool isPhoneClient(std::string_view client);

/// The records that are not task terminals, most recently active first.
std::vector<v1::TerminalSessionInfo> userTerminals(const std::vector<v1::TerminalSessionInfo>& all);

/// The n-th list line (n from 1), with its line feed.
std::string terminalLine(int n, const v1::TerminalSessionInfo& t, std::chrono::system_clock::time_point now);

/// Reads one line from the user; nullopt when the input ends before a line feed.
using LineReader = std::function<std::optional<std::string>()>;
/// Writes text to the user.
using Printer = std::function<void(std::string_view)>;

/// The session id that want names among all (an exact id, a unique prefix
/// or a list number), or, with an empty want, the only user terminal or the
/// one the user picks from the printed list.
base::Result<std::string> pickTerminal(const std::vector<v1::TerminalSessionInfo>& all, std::string_view want,
                                       const LineReader& readLine, const Printer& print);

/// ESC ] 0 ; title BEL.
std::string titleSequence(std::string_view title);
/// The window title while control of the terminal is with that client.
std::string controlTitle(std::string_view client);

/// The closing note after the terminal channel closed: list is the terminal
/// list asked for again (nullopt when that failed).
std::string attachEndNote(const std::optional<std::vector<v1::TerminalSessionInfo>>& list, const std::string& id);

/// The body of `attach`: terminal to open (may be empty), --new, --herdr.
base::Status runAttach(const std::string& want, bool newTerminal, bool herdr);
/// The body of `terminals`.
base::Status runTerminals();

}  // namespace quenlor::cmd
