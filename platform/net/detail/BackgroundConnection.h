#pragma once
// A background session's line to the transfer service of the container: it finds the service's
// socket (starting the service when none answers), checks that the folder and the peer belong to
// this user, says hello for the session and then passes every message the service sends to its
// listener, in order. When the service goes away it reconnects (starting a new one) and says hello
// again; the listener then re-announces its unfinished tasks. Nothing here blocks the caller:
// send() only queues. All socket work and every listener call happen on the connection's own
// thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/Protocol.h"

namespace net::detail {

class BackgroundConnection {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // A connection is up and its hello is queued; messages sent now follow the hello.
    virtual void connectionDidOpen() = 0;
    virtual void connectionDidReceive(const ipc::Message& message) = 0;
  };

  // The line, not yet started: the listener hears nothing until start(), so that its owner can
  // keep the connection before the first message reaches it.
  static std::shared_ptr<BackgroundConnection> create(std::string identifier,
                                                      std::weak_ptr<Listener> listener);
  ~BackgroundConnection();  // close()

  // Starts the connection's thread (once), which connects and then calls the listener.
  void start();
  BackgroundConnection(const BackgroundConnection&) = delete;
  BackgroundConnection& operator=(const BackgroundConnection&) = delete;

  // Queues a message for the service. While no connection is up, messages wait for the next one.
  // After close() nothing more is sent.
  void send(const ipc::Message& message);
  // Writes what is queued (for at most half a second), closes the line and joins its thread, so
  // that every acknowledgement sent before reaches the service ahead of any later connection of
  // the session. From the connection's own thread it only asks the thread to stop.
  void close();
  // True on the connection's thread.
  bool isCurrent() const;

  // The service executable this process starts: tidewell-transfer beside the running binary,
  // else the first on PATH; nullopt when there is none. No path is compiled in, so an installed
  // client never starts a service of the build tree it was made in.
  static std::optional<std::string> serviceExecutable();
  // The rule itself: beside `self` (the running binary's path), then the entries of
  // `searchPath` (PATH's form; only its absolute entries), a regular executable file named
  // tidewell-transfer.
  static std::optional<std::string> findServiceExecutable(std::string_view self, std::string_view searchPath);

  struct Impl;

 private:
  BackgroundConnection() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace net::detail
