#include "agent/cmd/quenlor/login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "agent/cmd/quenlor/app.h"
#include "agent/internal/pair/pair.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"
#include "pkg/identity/identity.h"

namespace quenlor::cmd {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Format;

constexpr std::string_view kEOFKind = "eof";
constexpr size_t kMaxLine = 1 << 20;
constexpr std::string_view kNoTerminal =
    "no terminal to prompt on: run `quenlor-agent login --email <you@example.com>`, then approve on your phone or run "
    "`quenlor-agent login --email <you@example.com> --code <code>`";

// Whether the descriptor is an interactive terminal: a character device
// other than the null device.
bool isTerminalFd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  struct stat null {};
  if (stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && null.st_rdev == st.st_rdev) return false;
  return true;
}

// One line from the descriptor, read a byte at a time so that nothing past
// the line end is taken from the input that later prompts read. The end of
// the input after some text ends the line; at once it is an error of kind
// kEOFKind. With a waiter, its stop ends the wait for input ("canceled").
base::Result<std::string> readLine(int fd, const base::Waiter* waiter = nullptr) {
  std::string line;
  while (true) {
    if (waiter && waiter->Wait(fd, POLLIN) == base::Wake::kStopped) return Fail(account::Canceled());
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::ErrnoError(errno));
    }
    if (n == 0) {
      if (line.empty()) return Fail(Error("end of input").WithKind(std::string(kEOFKind)));
      return line;
    }
    if (c == '\n') return line;
    if (line.size() >= kMaxLine) return Fail("input line too long");
    line += c;
  }
}

std::string hostnameOf(const LoginIO& io) {
  if (io.hostname) return io.hostname();
  return account::Hostname();
}

bool interactiveOf(const LoginIO& io) { return io.interactive.value_or(isTerminalFd(io.inFd)); }

account::Client accountClient(const core::Config& cfg, const LoginIO& io) {
  return account::Client{cfg.APIURL, io.http};
}

// A sign-in outcome handed from the phone task or the code task.
struct SignIn {
  std::string token;
  std::optional<Error> error;
  bool phone = false;
};

// A queue with room for the two tasks' results: no push ever waits.
class SignInQueue {
 public:
  void Push(SignIn r) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  // The next result, or nullopt once stop is raised.
  std::optional<SignIn> Pop(const base::Stop& stop) {
    auto sub = stop.OnRaise([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || stop.Raised(); });
    if (stop.Raised()) return std::nullopt;
    SignIn r = std::move(items_.front());
    items_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SignIn> items_;
};

// The interactive part of login: the phone poll and the code prompt race.
base::Status interactiveSignIn(const base::Stop& stop, core::Config& cfg, const account::Client& client,
                               const std::string& email, const std::optional<account::Approval>& approval,
                               const LoginIO& io) {
  auto queue = std::make_shared<SignInQueue>();
  base::Stop child = stop.Child();
  std::thread phone;
  if (approval) {
    phone = std::thread([queue, child, client, approval = *approval, interval = io.phonePoll] {
      auto token = client.WaitApproval(child, approval, interval);
      if (token) {
        queue->Push(SignIn{std::move(*token), std::nullopt, true});
      } else {
        queue->Push(SignIn{"", token.error(), true});
      }
    });
  }
  // The code reader waits for standard input until the phone wins or the
  // sign-in ends, and is joined then.
  std::thread code([queue, child, client, email, out = io.out, fd = io.inFd] {
    out("Code: ");
    const base::Waiter waiter(child);
    auto line = readLine(fd, &waiter);
    if (!line) {
      if (!waiter.Stopped()) queue->Push(SignIn{"", line.error(), false});
      return;
    }
    auto token = client.VerifyMagicLink(child, email, base::TrimSpace(*line));
    if (token) {
      queue->Push(SignIn{std::move(*token), std::nullopt, false});
    } else {
      queue->Push(SignIn{"", Errorf("verify code: %w", token.error()), false});
    }
  });

  auto finish = [&](base::Status st) {
    child.Raise();
    if (phone.joinable()) phone.join();
    code.join();
    return st;
  };
  while (true) {
    auto r = queue->Pop(stop);
    if (!r) return finish(Fail(account::Canceled()));
    if (!r->error) {
      if (r->phone) io.out("\nApproved on your phone.\n");
      finish(base::Ok());
      return registerAndSave(stop, cfg, client, r->token, false, io);
    }
    if (!r->phone) return finish(Fail(*r->error));
    if (r->error->Is(account::kApprovalDenied)) {
      io.out("\nDenied on the phone. Enter the emailed code to sign in anyway, or press Ctrl-C.\nCode: ");
    }
    // Any other phone failure, an expiry included, passes in silence: the
    // code prompt is still waiting.
  }
}

struct LoginFlags {
  std::string email, code;
  bool noWait = false;
  std::string token;
  bool managed = false;
};
LoginFlags& Flags() {
  static LoginFlags f;
  return f;
}

constexpr const char* kLoginHelp =
    "Sign in with the e-mail address of your Quenlor account. Then either tap, in the Quenlor app on your phone,\n"
    "the number this computer shows, or type the 6-digit code that is e-mailed to you.\n"
    "\n"
    "Without a terminal (scripts, AI agents): run login with --email to send the code and wait up to 10 minutes\n"
    "for approval on the phone, or with --email and --code to finish with the e-mailed code. Add --no-wait to\n"
    "send the code and return at once.";

}  // namespace

LoginIO LoginIO::Std() {
  LoginIO io;
  io.inFd = 0;
  io.out = [](std::string_view s) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  return io;
}

std::string deviceName(std::string_view hostname) {
  std::string_view name = base::TrimSpace(hostname);
  if (base::HasSuffix(name, ".local")) name.remove_suffix(6);
  return std::string(name);
}

base::Status registerAndSave(const base::Stop& stop, core::Config& cfg, const account::Client& client,
                             std::string_view access_token, bool managed, const LoginIO& io) {
  auto reg = client.RegisterWithSavedKeys(stop, cfg.IdentityPath(), access_token, managed);
  if (!reg) return Fail(reg.error());
  cfg.DeviceID = reg->DeviceID;
  cfg.DeviceToken = reg->DeviceToken;
  if (auto st = cfg.Save(); !st) return Fail(Errorf("persist registration: %w", st.error()));
  io.out(Format("Connected. Device ID %s saved to %s\n", cfg.DeviceID, cfg.Path()));
  return base::Ok();
}

base::Status runRegister(const base::Stop& stop, std::string_view token_flag, bool managed, const LoginIO& io) {
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  std::string token(base::TrimSpace(token_flag));
  if (token.empty()) {
    auto line = readLine(io.inFd);
    if (!line && !line.error().Is(kEOFKind)) return Fail(Errorf("read account token from stdin: %w", line.error()));
    if (line) token = base::TrimSpace(*line);
  }
  if (token.empty()) return Fail("account access token required (pass --token or pipe it on stdin)");
  return registerAndSave(stop, *cfg, accountClient(*cfg, io), token, managed, io);
}

base::Status runLogin(const base::Stop& stop, std::string_view email_flag, std::string_view code_flag, bool wait,
                      const LoginIO& io) {
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  account::Client client = accountClient(*cfg, io);
  bool interactive = interactiveOf(io);
  std::string email(base::TrimSpace(email_flag));
  std::string code(base::TrimSpace(code_flag));

  if (!code.empty() && email.empty()) return Fail("--code needs --email (the same email the code was sent to)");
  if (email.empty()) {
    if (!interactive) return Fail(std::string(kNoTerminal));
    io.out("Email: ");
    auto line = readLine(io.inFd);
    if (!line) return Fail(line.error());
    email = base::TrimSpace(*line);
    if (email.empty()) return Fail("email required");
  }
  if (!code.empty()) {
    auto token = client.VerifyMagicLink(stop, email, code);
    if (!token) return Fail(Errorf("verify code: %w", token.error()));
    return registerAndSave(stop, *cfg, client, *token, false, io);
  }

  if (auto st = client.StartMagicLink(stop, email); !st) return Fail(Errorf("request login code: %w", st.error()));
  std::optional<account::Approval> approval;
  // Approval on the phone is optional: without it the e-mailed code alone signs in.
  if (auto a = client.StartApproval(stop, email, deviceName(hostnameOf(io)), base::kOS)) approval = std::move(*a);
  if (approval) {
    io.out(Format("Approve on your phone: open Quenlor and tap %d.\n", approval->MatchCode));
    io.out(Format("Or enter the 6-digit code we emailed to %s. (If the Quenlor desktop app is open on another "
                  "computer, the code shows up there instead.)\n",
                  email));
  } else {
    io.out(Format("We sent a 6-digit code to %s. If the Quenlor desktop app is open on another computer, the code "
                  "shows up there instead.\n",
                  email));
  }

  if (interactive) return interactiveSignIn(stop, *cfg, client, email, approval, io);

  io.out(Format("Finish with: quenlor-agent login --email %s --code <code>\n", email));
  if (!approval || !wait) return base::Ok();
  io.out("Waiting up to 10 minutes for approval on your phone…\n");
  auto token = client.WaitApproval(stop, *approval, io.phonePoll);
  if (!token) return Fail(Errorf("phone approval: %w; finish with the emailed code instead", token.error()));
  return registerAndSave(stop, *cfg, client, *token, false, io);
}

base::Status runPair(const base::Stop& stop, const LoginIO& io) {
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  auto id = identity::LoadOrCreate(cfg->IdentityPath());
  if (!id) return Fail(id.error());
  pair::Client client{cfg->APIURL, io.http};
  client.RetryDelay = io.pairRetry;
  client.RepollDelay = io.pairRepoll;
  auto created = client.Create(stop, *id);
  if (!created) return Fail(created.error());

  auto now = pair::Clock::now();
  if (created->ExpiresAt) {
    io.out(Format("Enter code %s in the Quenlor app (expires in %d minutes)\n", created->Code,
                  pair::MinutesUntil(*created->ExpiresAt, now)));
  } else {
    io.out(Format("Enter code %s in the Quenlor app\n", created->Code));
  }

  base::Result<pair::WaitResponse> answer;
  if (created->ExpiresAt) {
    pair::DeadlineStop deadline(stop, *created->ExpiresAt + std::chrono::seconds(30));
    answer = client.Wait(deadline.stop(), created->PairingID);
    if (!answer && deadline.Expired() && !stop.Raised()) answer = Fail(pair::ErrExpired());
  } else {
    answer = client.Wait(stop, created->PairingID);
  }
  if (!answer) return Fail(answer.error());

  cfg->DeviceID = answer->DeviceID;
  cfg->DeviceToken = answer->DeviceToken;
  if (auto st = cfg->Save(); !st) return Fail(Errorf("persist pairing: %w", st.error()));
  io.out(Format("Paired successfully. Device ID %s saved to %s\n", cfg->DeviceID, cfg->Path()));
  return base::Ok();
}

void addLoginCommands(CLI::App& root) {
  LoginFlags& f = Flags();
  const std::string api_help = "control plane base URL (overrides config)";

  CLI::App* login = root.add_subcommand("login", "Sign in to your Quenlor account and connect this PC");
  login->footer(kLoginHelp);
  login->add_option("--api", G().apiOverride, api_help);
  login->add_option("--email", f.email, "account email (skips the prompt)");
  login->add_option("--code", f.code, "the emailed 6-digit code (with --email; finishes a sign-in started earlier)");
  login->add_flag("--no-wait", f.noWait,
                  "without a terminal: send the code and return instead of waiting for approval on the phone");
  SetRun(login, [] {
    LoginFlags& f = Flags();
    return runLogin(G().stop, f.email, f.code, !f.noWait, LoginIO::Std());
  });

  CLI::App* reg = root.add_subcommand("register", "Attach this PC to your account with an existing account token");
  reg->group("");
  reg->add_option("--token", f.token, "account access token (omit to read from stdin)");
  reg->add_option("--api", G().apiOverride, api_help);
  reg->add_flag("--managed", f.managed, "register as a managed cloud desktop (no user sign-out)");
  SetRun(reg, [] {
    LoginFlags& f = Flags();
    return runRegister(G().stop, f.token, f.managed, LoginIO::Std());
  });

  CLI::App* pairCmd = root.add_subcommand("pair", "Pair this PC with your Quenlor account (deprecated; use `login`)");
  pairCmd->group("");
  pairCmd->add_option("--api", G().apiOverride, api_help);
  SetRun(pairCmd, [] { return runPair(G().stop, LoginIO::Std()); });
}

}  // namespace quenlor::cmd
