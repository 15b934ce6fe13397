// Local, the page's one link to the running agent: it proves the desktop to
// the agent with the client token, waits for the welcome, and then relays
// whole frames both ways without looking inside them.
//
// Memory stays bounded in both directions:
//  - towards the page, the reader thread stops reading the socket while more
//    than max_unconfirmed bytes of frames have been handed to the page's
//    channel and not yet confirmed by after_delivery (which runs its function
//    once everything handed on before it reached the page); the agent then
//    sees a client that does not read;
//  - towards the agent, nothing is queued in the desktop: sends write in turn
//    under one lock straight into the socket, and a send is refused at once
//    when the bytes already waiting for their turn and this send's would
//    pass max_waiting_send (a lone send always goes).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <source_location>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/dispatch/dispatch.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::local_client {

class Local {
 public:
  struct Deps {
    /// The configuration folder (where client-token and client.sock are).
    std::function<std::string()> config_dir;
    /// Runs fn once everything given to a page channel before this call has
    /// reached the page (the window shell's main queue, in order). Unset:
    /// fn runs at once.
    std::function<void(std::function<void()>)> after_delivery;
    size_t max_unconfirmed = 8u << 20;
    size_t max_waiting_send = 32u << 20;
    /// How long the agent has to answer the hello.
    std::chrono::milliseconds welcome_wait{10000};
    /// Called inside the catch, with where it was caught, when the reader
    /// meets an exception; the link then ends as at a read failure, with the
    /// exception's text. Nothing by default.
    std::function<void(const std::source_location&)> on_exception = nullptr;
  };

  explicit Local(Deps deps);
  /// Closes the link.
  ~Local();
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  /// Replaces any link by a new one. Gives the agent's welcome text; frames
  /// after it go to on_frame (one message per complete frame), and the text
  /// of the read failure that ends the link goes to on_close, as a JSON
  /// string, at most once. Connects are taken one at a time.
  base::Result<std::string> Connect(dispatch::Channel on_frame, dispatch::Channel on_close);

  /// Writes the raw bytes to the agent unchanged.
  base::Status Send(const dispatch::Body& body);

  /// Stops the link: its channels hear nothing more once this returns. Never
  /// fails.
  void Close();

  struct Link;
  struct Flow;

 private:
  struct Reader;

  Deps deps_;
  std::mutex connect_mu_;  // one connect at a time
  // The write side: held for the whole of a write.
  std::mutex write_mu_;
  std::shared_ptr<Link> writer_;
  // Guards reader_, current_ and waiting_; never held while writing or joining.
  std::mutex mu_;
  std::unique_ptr<Reader> reader_;
  std::shared_ptr<Link> current_;  // the stored link, to unblock a write
  size_t waiting_ = 0;             // bytes of sends waiting or being written
};

}  // namespace quenlor::desktop::local_client
