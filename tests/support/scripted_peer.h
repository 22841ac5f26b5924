// scripted_peer.h - a tiny TCP server on loopback that plays a script
//
// For the faults a real server will not produce on demand: silence until
// the client's time-out, an over-long line, a connection dropped in the
// middle of a reply, a garbage greeting. Normal dialogues are tested
// against real servers.
//
//   test::ScriptedPeer peer;
//   peer.send("+OK ready\r\n").expect("user fred").send("+OK\r\n").close();
//   ASSERT_TRUE(peer.start());
//   ... connect to 127.0.0.1:peer.port() ...
//   EXPECT_TRUE(peer.finish()) << peer.errors();
//
// The peer listens on 127.0.0.1 (or ::1) on a port chosen by the system,
// accepts one connection and plays the steps in order on its own thread.
// After the last step it keeps reading (and recording) lines until the
// client closes the connection or the peer is finished. Every wait of the
// peer itself gives up after kPeerWaitMs, so a broken test fails instead of
// hanging.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ondral::test {

class ScriptedPeer {
 public:
  enum class Family { kV4, kV6 };
  static constexpr int kPeerWaitMs = 20000;

  explicit ScriptedPeer(Family family = Family::kV4);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Script steps, added before start().
  ScriptedPeer& send(std::string text);             // in one send()
  ScriptedPeer& send_bytewise(std::string text);    // one byte per send()
  ScriptedPeer& expect(std::string line);           // one CR LF line, equal to line
  ScriptedPeer& expect_prefix(std::string prefix);  // one line starting so
  ScriptedPeer& expect_any();                       // one line, whatever it is
  ScriptedPeer& silent();                           // send nothing and read nothing until the client closes
  ScriptedPeer& close();                            // close the connection (orderly FIN)
  ScriptedPeer& reset();                            // drop the connection (RST)
  ScriptedPeer& accept_again();                     // wait for the next connection (after close/reset)

  // start - binds, listens and starts playing; false when the address
  // family is not available here.
  [[nodiscard]] bool start();
  [[nodiscard]] int port() const { return port_; }

  // finish - stops waiting, ends the script and joins the thread. True when
  // every expectation was met and every step ran.
  bool finish();

  // received - the lines the client sent (without CR LF), in order.
  [[nodiscard]] std::vector<std::string> received() const;
  // errors - what went wrong, one line per problem.
  [[nodiscard]] std::string errors() const;

 private:
  enum class Kind { kSend, kSendBytewise, kExpect, kExpectPrefix, kExpectAny, kSilent, kClose, kReset, kAccept };
  struct Step {
    Kind kind;
    std::string text;
  };

  void run();
  bool accept_one();
  bool read_line(std::string& line_r);
  bool wait_readable(int fd);
  void fail(const std::string& what);
  void drop(bool rst);

  Family family_;
  std::vector<Step> steps_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::string inbuf_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::string errors_;
  bool done_all_ = false;
};

}  // namespace ondral::test
