// A TCP listener on 127.0.0.1 that only counts the connections it is offered: a test
// points a program at it to show that the program never reached for the network.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"

namespace test_support {

// Each connection is accepted and closed at once, so a client that got through fails
// quickly instead of waiting for an answer.
class CountingListener {
 public:
  CountingListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(socket_.get(), 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd waiting{socket_.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 20) > 0) take_waiting();
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  // Also the connections the kernel completed that the thread has not taken yet.
  int connections() {
    take_waiting();
    return connections_;
  }

 private:
  void take_waiting() {
    while (true) {
      common::UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      ++connections_;
    }
  }

  common::UniqueFd socket_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace test_support
