#pragma once

// The connections of one worker that wait for the rest of a request head,
// newest last, so that a server near its memory limit can close the newest
// of them (memory_limit.hpp). Only the worker's own thread uses it.

#include <cstddef>

#include "server/runtime/connection_socket.hpp"

namespace site {

class HeldHeads {
 public:
  HeldHeads() = default;
  HeldHeads(const HeldHeads&) = delete;
  HeldHeads& operator=(const HeldHeads&) = delete;

  // One connection's wait for its head, listed while it lives.
  class Registration {
   public:
    Registration(HeldHeads& heads, ConnectionSocket& socket) : heads_(heads), socket_(socket) { heads_.add(*this); }
    ~Registration() { heads_.remove(*this); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class HeldHeads;
    HeldHeads& heads_;
    Registration* older_ = nullptr;
    Registration* newer_ = nullptr;
    ConnectionSocket& socket_;
    bool closed_ = false;
  };

  std::size_t size() const { return size_; }

  // Closes the sockets of the newest `count` (all, when fewer): each
  // connection's pending read ends (operation_canceled) and it ends by its
  // usual road, without an answer. Gives the number closed.
  std::size_t closeNewest(std::size_t count) {
    std::size_t done = 0;
    for (Registration* r = newest_; r != nullptr && done < count; r = r->older_) {
      if (r->closed_) continue;
      r->socket_.close();
      r->closed_ = true;
      ++done;
    }
    return done;
  }

 private:
  void add(Registration& r) {
    r.older_ = newest_;
    if (newest_ != nullptr) newest_->newer_ = &r;
    newest_ = &r;
    ++size_;
  }
  void remove(Registration& r) {
    if (r.older_ != nullptr) r.older_->newer_ = r.newer_;
    if (r.newer_ != nullptr) r.newer_->older_ = r.older_;
    else newest_ = r.older_;
    --size_;
  }

  Registration* newest_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace site
