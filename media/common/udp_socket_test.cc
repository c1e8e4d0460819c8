/*
 * Runs UdpSocket and the socket helpers beneath it against real sockets on the loopback interface.
 * A BoundPeer plays the server: the fixture connects to it and sends one byte, which tells the
 * peer where its replies must go. Most checks then queue datagrams and compare the result, the
 * buffer's position and the stored bytes, often with the log captured as well. Receives that only
 * a wake-up can end run on a second thread under a time limit, and fatal checks run as death
 * tests.
 */
#include "media/common/udp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "media/common/socket_util.h"
#include "media/common/wakeup_event.h"
#include "testing/bounded_wait.h"
#include "testing/log_capture.h"

namespace cloud::zentrik::media {
namespace {

using testing::ScopedLogCapture;

// The server side of a test: a UDP socket bound to an ephemeral loopback port.
class BoundPeer {
 public:
  BoundPeer() : fd_(CreateSocket(kInetDatagram)) {
    sockaddr_in address;
    const std::string loopback = "127.0.0.1";
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    // getsockname() below reads the choice back into the same structure.
    MakeInetAddress(&loopback, 0, &address);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~BoundPeer() { CloseSocket(fd_); }

  int port() const { return port_; }

  // Sends to the address the last datagram came from.
  void Reply(const std::vector<uint8_t>& datagram) {
    // Only Receive() learns a client's address, so it must have taken a datagram before the first
    // Reply().
    ASSERT_TRUE(has_client_);
    ASSERT_EQ(SendToSocket(fd_, datagram.data(), static_cast<int>(datagram.size()), &client_),
              static_cast<int>(datagram.size()));
  }
  void SendTo(const sockaddr_in& destination, const std::vector<uint8_t>& datagram) {
    ASSERT_EQ(SendToSocket(fd_, datagram.data(), static_cast<int>(datagram.size()), &destination),
              static_cast<int>(datagram.size()));
  }

  // Waits up to a second for one datagram.
  std::vector<uint8_t> Receive() {
    std::vector<uint8_t> datagram(2048);
    // The bounded wait keeps a lost datagram from hanging the test. An empty result can mean a
    // time-out, an error or an empty datagram.
    if (!WaitForReadable(fd_, 1000)) return {};
    const int n =
        ReceiveFromSocket(fd_, datagram.data(), static_cast<int>(datagram.size()), false, &client_);
    // An empty datagram (n = 0) has a sender too, so it counts as well.
    has_client_ = n >= 0;
    datagram.resize(n > 0 ? n : 0);
    return datagram;
  }

  const sockaddr_in& client() const { return client_; }

 private:
  int fd_;
  int port_ = 0;
  sockaddr_in client_{};
  bool has_client_ = false;
};

// A client socket connected to a bound peer, with the peer knowing the
// client's address after a first hello.
class UdpSocketTest : public ::testing::Test {
 protected:
  // The order matters: the client has to send before the peer can reply, and the peer has to take
  // the hello before a test looks for datagrams of its own.
  void SetUp() override {
    ASSERT_TRUE(socket_.Connect("127.0.0.1", peer_.port()));
    const uint8_t hello = 0x42;
    ASSERT_EQ(socket_.Send(&hello, 1), 1);
    ASSERT_EQ(peer_.Receive(), std::vector<uint8_t>{0x42});
  }

  BoundPeer peer_;
  UdpSocket socket_;
  uint8_t storage_[64] = {};
  // A view of storage_, so tests read the received bytes straight from there.
  ByteBuffer buffer_{storage_, sizeof(storage_)};
};

TEST_F(UdpSocketTest, ZeroTimeOutWithNothingQueuedReturnsAtOnceUntouched) {
  ScopedLogCapture capture;
  // A start other than 0 shows a position that was wrongly reset as well as one that was advanced.
  buffer_.set_position(5);
  EXPECT_EQ(socket_.Receive(&buffer_, 0), kSocketApiOnTimeout);
  EXPECT_EQ(buffer_.position(), 5);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(UdpSocketTest, PositiveTimeOutWaitsThenTimesOut) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(socket_.Receive(&buffer_, 100), kSocketApiOnTimeout);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The 5 ms of slack allow for a wait that ends slightly early when measured with this clock.
  EXPECT_GE(elapsed, std::chrono::milliseconds(95));
  EXPECT_EQ(buffer_.position(), 0);
}

TEST_F(UdpSocketTest, ReceivesWithEveryTimeOutKind) {
  // -1 blocks inside the receive call, -5 waits without limit and then reads without blocking, 0
  // only reads, and 500 waits up to a limit.
  for (int timeout_ms : {-1, -5, 0, 500}) {
    SCOPED_TRACE(timeout_ms);
    peer_.Reply({1, 2, 3});
    if (timeout_ms == 0) {
      // A non-waiting receive only sees what is already queued.
      ASSERT_TRUE(WaitForReadable(socket_.descriptor(), 1000));
    }
    // Without this the second pass would store at offset 3 and end at position 6, while the check
    // below looked at bytes of the first pass.
    buffer_.set_position(0);
    EXPECT_EQ(socket_.Receive(&buffer_, timeout_ms), 3);
    EXPECT_EQ(buffer_.position(), 3);
    EXPECT_EQ(std::vector<uint8_t>(storage_, storage_ + 3), (std::vector<uint8_t>{1, 2, 3}));
  }
}

// 0 is a successful receive here and must stay distinct from kSocketApiOnTimeout, which means that
// no datagram came.
TEST_F(UdpSocketTest, EmptyDatagramGivesZeroAndKeepsPosition) {
  peer_.Reply({});
  buffer_.set_position(7);
  EXPECT_EQ(socket_.Receive(&buffer_, 500), 0);
  EXPECT_EQ(buffer_.position(), 7);
}

TEST_F(UdpSocketTest, LongDatagramIsCutToTheSpaceLeft) {
  std::vector<uint8_t> datagram(30);
  for (int i = 0; i < 30; ++i) datagram[i] = static_cast<uint8_t>(i + 1);
  peer_.Reply(datagram);
  ByteBuffer small(storage_, 20);
  // Position 10 of 20 leaves 10 bytes: the values 1 to 10 land in storage_[10] to storage_[19],
  // and 11 to 30 are dropped.
  small.set_position(10);
  EXPECT_EQ(socket_.Receive(&small, 500), 10);
  EXPECT_EQ(small.position(), 20);
  EXPECT_EQ(std::vector<uint8_t>(storage_ + 10, storage_ + 20),
            std::vector<uint8_t>(datagram.begin(), datagram.begin() + 10));
  // The rest of the datagram is gone: nothing more is queued.
  EXPECT_EQ(socket_.Receive(&small, 0), kSocketApiOnTimeout);
}

TEST_F(UdpSocketTest, SendFromBufferAdvancesPosition) {
  for (int i = 0; i < 10; ++i) storage_[i] = static_cast<uint8_t>(100 + i);
  ByteBuffer ten(storage_, 10);
  // The storage holds 100 to 109, so a send from position 4 starts with 104 and its 6 bytes end
  // with 109.
  ten.set_position(4);
  EXPECT_EQ(socket_.Send(&ten, 6), 6);  // exactly remaining()
  EXPECT_EQ(ten.position(), 10);
  EXPECT_EQ(peer_.Receive(), (std::vector<uint8_t>{104, 105, 106, 107, 108, 109}));
}

TEST_F(UdpSocketTest, ConnectedSocketOnlyHearsItsPeer) {
  BoundPeer stranger;
  sockaddr_in client = peer_.client();
  // The stranger sends first: if its datagram were let through, the first receive would return 2
  // bytes instead of 1. The last receive shows that it was not queued behind the peer's either.
  stranger.SendTo(client, {7, 7});
  peer_.Reply({8});
  EXPECT_EQ(socket_.Receive(&buffer_, 500), 1);
  EXPECT_EQ(storage_[0], 8);
  EXPECT_EQ(socket_.Receive(&buffer_, 50), kSocketApiOnTimeout);
}

TEST_F(UdpSocketTest, ReceiveFromReportsThePortOnlyWithTheAddress) {
  std::string address;
  // No port can be -1, so the value shows whether the second receive, which passes no address,
  // left the variable alone.
  int port = -1;
  peer_.Reply({1});
  EXPECT_EQ(socket_.ReceiveFrom(&buffer_, 500, &address, nullptr), 1);
  EXPECT_EQ(address, "127.0.0.1");

  peer_.Reply({2});
  EXPECT_EQ(socket_.ReceiveFrom(&buffer_, 500, nullptr, &port), 1);
  EXPECT_EQ(port, -1);

  peer_.Reply({3});
  EXPECT_EQ(socket_.ReceiveFrom(&buffer_, 500, &address, &port), 1);
  EXPECT_EQ(port, peer_.port());
}

// Several arrays over one storage, as the player receives batches.
struct Batch {
  // Gives each buffer 8 bytes of the shared storage, filled with 0xEE so that bytes no receive
  // wrote can be told apart. Buffer i covers bytes i * 8 to i * 8 + 7. A copy of a Batch would
  // still point at the buffers of the first, so helpers take it by pointer.
  explicit Batch(int count) : storage(count * 8, 0xEE) {
    for (int i = 0; i < count; ++i) buffers.emplace_back(storage.data() + i * 8, 8);
    // Pointers are taken only once all buffers exist: emplace_back may move the elements as the
    // vector grows, which would leave earlier pointers dangling.
    for (ByteBuffer& buffer : buffers) pointers.push_back(&buffer);
  }
  std::vector<uint8_t> Bytes(int i, int length) const {
    return std::vector<uint8_t>(storage.begin() + i * 8, storage.begin() + i * 8 + length);
  }
  std::vector<uint8_t> storage;
  std::vector<ByteBuffer> buffers;
  std::vector<ByteBuffer*> pointers;
  // -7 is no possible length, so an entry that a receive did not fill stays recognisable.
  int lengths[4] = {-7, -7, -7, -7};
};

TEST_F(UdpSocketTest, ReceiveManyTakesWhatIsQueuedInOrder) {
  // An empty datagram, one cut to the space left, and more than one call takes.
  const std::vector<std::vector<uint8_t>> sent = {
      {1, 2, 3}, {}, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, {4}, {5, 6}};
  for (const auto& datagram : sent) peer_.Reply(datagram);
  ASSERT_TRUE(WaitForReadable(socket_.descriptor(), 1000));

  Batch batch(4);
  // Position 3 leaves 5 of the 8 bytes. The 12-byte datagram therefore fills offsets 3 to 7 and
  // moves the position to 8, while its reported length stays 12.
  batch.buffers[2].set_position(3);
  ScopedLogCapture capture;
  // Asks for 3 of the 5 queued datagrams although the batch has 4 buffers: the fourth buffer and
  // length must stay as they were.
  ASSERT_EQ(socket_.ReceiveMany(batch.pointers.data(), 3, 0, batch.lengths), 3);
  EXPECT_EQ(batch.lengths[0], 3);
  EXPECT_EQ(batch.lengths[1], 0);
  EXPECT_EQ(batch.lengths[2], 12);  // its own length: above the 5 bytes left
  EXPECT_EQ(batch.lengths[3], -7);
  EXPECT_EQ(batch.buffers[0].position(), 3);
  EXPECT_EQ(batch.buffers[1].position(), 0);
  EXPECT_EQ(batch.buffers[2].position(), 8);
  EXPECT_EQ(batch.Bytes(0, 3), sent[0]);
  EXPECT_EQ(batch.Bytes(2, 8), (std::vector<uint8_t>{0xEE, 0xEE, 0xEE, 9, 9, 9, 9, 9}));
  EXPECT_EQ(batch.Bytes(3, 1), std::vector<uint8_t>{0xEE});

  // Back to the start, as the earlier call moved the positions and the third buffer is full. The
  // next call asks for 4 and gets the 2 that are left.
  for (ByteBuffer& buffer : batch.buffers) buffer.set_position(0);
  ASSERT_EQ(socket_.ReceiveMany(batch.pointers.data(), 4, 0, batch.lengths), 2);
  EXPECT_EQ(batch.Bytes(0, 1), sent[3]);
  EXPECT_EQ(batch.Bytes(1, 2), sent[4]);

  // Nothing left: a time-out, nothing logged, positions kept.
  batch.buffers[0].set_position(5);
  EXPECT_EQ(socket_.ReceiveMany(batch.pointers.data(), 4, 0, batch.lengths), kSocketApiOnTimeout);
  EXPECT_EQ(batch.buffers[0].position(), 5);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(UdpSocketTest, ReceiveManyAppliesTheTimeOutToTheFirstDatagramOnly) {
  Batch batch(4);
  const auto start = std::chrono::steady_clock::now();
  // Nothing is queued and no event is passed, so only the time-out can end this call.
  EXPECT_EQ(socket_.ReceiveMany(batch.pointers.data(), 4, 100, batch.lengths), kSocketApiOnTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));

  // Blocking and waiting forms return with the one datagram there is rather
  // than waiting for a full batch.
  for (int timeout_ms : {-1, -5, 500}) {
    SCOPED_TRACE(timeout_ms);
    peer_.Reply({7, 8});
    for (ByteBuffer& buffer : batch.buffers) buffer.set_position(0);
    ASSERT_EQ(socket_.ReceiveMany(batch.pointers.data(), 4, timeout_ms, batch.lengths), 1);
    EXPECT_EQ(batch.Bytes(0, 2), (std::vector<uint8_t>{7, 8}));
  }
}

// ReceiveMany(4 datagrams) on another thread, so that a wake-up that does
// not end the wait fails the test instead of hanging it.
int ReceiveManyBounded(UdpSocket* socket, Batch* batch, int timeout_ms, WakeupEvent* wakeup) {
  // The lambda copies the pointers, not what they point to, so the socket, batch and event must
  // outlive the receive.
  std::future<int> received = std::async(std::launch::async, [=] {
    return socket->ReceiveMany(batch->pointers.data(), 4, timeout_ms, batch->lengths, wakeup);
  });
  // Simply returning would not free a stuck test: a future from std::async blocks in its
  // destructor until the task has finished.
  testing::AwaitOrAbort(received, "a receive that its wake-up event should end");
  return received.get();
}

// A wait of any length ends as soon as the event is signalled, which the
// receive consumes; a queued datagram is taken before a pending wake-up.
TEST_F(UdpSocketTest, ReceiveManyWakesUpOnItsEvent) {
  Batch batch(4);
  WakeupEvent wakeup;
  // The limited wait of 60000 ms is far above the 5 seconds allowed below, so finishing in time
  // shows that the event ended it.
  for (int timeout_ms : {-1, -5, 60000}) {
    SCOPED_TRACE(timeout_ms);
    const auto start = std::chrono::steady_clock::now();
    std::thread signaller([&wakeup] {
      // The pause gives the receive time to start waiting. Should the signal come first all the
      // same, the event stays readable and the result is the same.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      wakeup.Signal();
    });
    EXPECT_EQ(ReceiveManyBounded(&socket_, &batch, timeout_ms, &wakeup), kSocketApiOnTimeout);
    // A std::thread must be joined before it is destroyed, or the program is terminated.
    signaller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // False shows that the receive consumed the signal. Left pending, it would end the next pass
    // at once and prove nothing about that wait.
    EXPECT_FALSE(wakeup.Drain());
  }

  peer_.Reply({7});
  ASSERT_TRUE(WaitForReadable(socket_.descriptor(), 1000));
  wakeup.Signal();
  // The signal stays pending through this call. That is why the next one, with nothing queued and
  // no time limit, still returns.
  ASSERT_EQ(ReceiveManyBounded(&socket_, &batch, -1, &wakeup), 1);
  EXPECT_EQ(batch.Bytes(0, 1), std::vector<uint8_t>{7});
  EXPECT_EQ(ReceiveManyBounded(&socket_, &batch, -1, &wakeup), kSocketApiOnTimeout);
}

TEST(UdpSocketErrorTest, RefusedPeerSurfacesAsLoggedReceiveError) {
  int closed_port;
  {
    // Leaving this scope closes the peer's socket, which leaves a loopback port number with no
    // socket behind it.
    BoundPeer gone;
    closed_port = gone.port();
  }
  UdpSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", closed_port));
  const uint8_t byte = 1;
  // The send itself succeeds: the refusal comes back only after the datagram has left, and the
  // connected socket reports it on a later call, here the receive.
  ASSERT_EQ(socket.Send(&byte, 1), 1);
  uint8_t storage[8];
  ByteBuffer buffer(storage, 8);
  ScopedLogCapture capture;
  EXPECT_EQ(socket.Receive(&buffer, 500), kSocketApiOnError);
  EXPECT_EQ(capture.Count("Failed to receive: Connection refused"), 1);
  // The socket stays usable.
  EXPECT_EQ(socket.Receive(&buffer, 0), kSocketApiOnTimeout);

  // The batched form reports the refusal the same way.
  ASSERT_EQ(socket.Send(&byte, 1), 1);
  ByteBuffer* buffers[] = {&buffer};
  int length = 0;
  EXPECT_EQ(socket.ReceiveMany(buffers, 1, 500, &length), kSocketApiOnError);
  EXPECT_EQ(capture.Count("Failed to receive: Connection refused"), 2);
}

TEST(UdpSocketErrorTest, SendWithoutPeerFailsLogged) {
  UdpSocket socket;
  const uint8_t byte = 1;
  ScopedLogCapture capture;
  EXPECT_EQ(socket.Send(&byte, 1), kSocketApiOnError);
  // Only the start of the line is compared, as the rest depends on the system's error text.
  EXPECT_EQ(capture.Count("Failed to send: "), 1);
}

TEST(UdpSocketErrorTest, ConnectRefusesTextsThatAreNotDottedAddresses) {
  // Covers a host name, an octet above 255, no text at all, and a good address followed by a
  // space.
  for (const char* text : {"localhost", "127.0.0.300", "", "10.0.0.1 "}) {
    SCOPED_TRACE(text);
    UdpSocket socket;
    ScopedLogCapture capture;
    EXPECT_FALSE(socket.Connect(text, 3392));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].priority, 6);
    EXPECT_NE(capture.lines()[0].text.find("Failed to connect: \"" + std::string(text) + "\""),
              std::string::npos);
  }
}

TEST(UdpSocketErrorTest, ConnectRefusesPortsOutsideTheRange) {
  // Cut to 16 bits, -1 would become 65535 and the other two would become 0, all of them valid
  // ports. The range must therefore be checked on the full int.
  for (int port : {-1, 65536, 1 << 30}) {
    SCOPED_TRACE(port);
    UdpSocket socket;
    ScopedLogCapture capture;
    EXPECT_FALSE(socket.Connect("127.0.0.1", port));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(
        capture.Count("Failed to connect: port " + std::to_string(port) + " is outside 0..65535."),
        1);
  }
}

TEST(SocketUtilTest, AddressesAreBuiltWithoutResolvingNames) {
  sockaddr_in address;
  const std::string name = "localhost";
  MakeInetAddress(&name, 65535, &address);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohs(address.sin_port), 65535);
  EXPECT_EQ(address.sin_addr.s_addr, 0u);

  const std::string dotted = "10.1.2.3";
  MakeInetAddress(&dotted, 3392, &address);
  std::string text;
  int port = 0;
  // Reads back what was just built, so both directions must agree on byte order.
  ParseInetAddress(address, &text, &port);
  EXPECT_EQ(text, "10.1.2.3");
  EXPECT_EQ(port, 3392);

  // A null address means any local address, and is accepted without a fatal check.
  MakeInetAddress(nullptr, 1, &address);
  EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST(SocketUtilTest, ClosingANegativeDescriptorDoesNothing) {
  ScopedLogCapture capture;
  CloseSocket(-1);
  EXPECT_TRUE(capture.lines().empty());
}

// The expected messages are regular expressions, so brackets and full stops in them are escaped,
// with the backslash doubled for the C++ string.
TEST(UdpSocketDeathTest, FatalChecks) {
  // Each call ends the process: no result is looked at.
  EXPECT_DEATH(
      {
        sockaddr_in address;
        MakeInetAddress(nullptr, 65536, &address);
      },
      "Check failed: port <= kMaxPort Port exceeds range \\(65535\\)\\.");
  // Position 1 of 4 leaves 3 bytes, one fewer than the send asks for.
  EXPECT_DEATH(
      {
        UdpSocket socket;
        uint8_t storage[4];
        ByteBuffer buffer(storage, 4);
        buffer.set_position(1);
        (void)socket.Send(&buffer, 4);
      },
      "Check failed: length <= buffer->remaining\\(\\) Send length exceeds number of bytes "
      "remaining in buffer\\.");
  // AF_INET is a macro for 2, and the expected message has it in its expanded form.
  EXPECT_DEATH(
      {
        sockaddr_in address{};
        address.sin_family = AF_INET6;
        ParseInetAddress(address, nullptr, nullptr);
      },
      "Check failed: address.sin_family == 2 Address family not supported\\.");
  EXPECT_DEATH((void)CreateSocket(static_cast<SocketType>(4)), "Unsupported socket type\\.");
  // The values just below and just above the allowed range. The arrays have room for the larger
  // one, and the null buffers do not matter because the count is checked before any is used.
  for (int count : {0, kMaxReceiveBatch + 1}) {
    EXPECT_DEATH(
        {
          UdpSocket socket;
          ByteBuffer* buffers[kMaxReceiveBatch + 1] = {};
          int lengths[kMaxReceiveBatch + 1];
          (void)socket.ReceiveMany(buffers, count, 0, lengths);
        },
        "Check failed: count >= 1 && count <= kMaxReceiveBatch Receive batch of " +
            std::to_string(count) + " datagrams\\.");
  }
}

}  // namespace
}  // namespace cloud::zentrik::media
