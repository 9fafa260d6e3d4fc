#pragma once
// What we keep of a stream we read from outside (a tool's output): all of
// it up to a bound, where the stream is the answer and more than the bound
// means something went wrong; or only its last bytes, where the stream is
// chatter whose end says why something failed (standard error).
//
//   util::BoundedOutput out(4096);
//   if (!out.append(chunk)) stop_reading();   // over the bound: out.exceeded()
//   util::OutputTail err(64 * 1024);
//   err.append(chunk);                        // never grows past twice its size
//   err.text();                               // the last 64 KiB

#include <cstddef>
#include <string>
#include <string_view>

namespace shotharbor::util {

class BoundedOutput {
 public:
  explicit BoundedOutput(std::size_t limit) : limit_(limit) {}

  // Keeps `bytes` while the total stays within the bound; false (keeping
  // nothing more) once it would not.
  bool append(std::string_view bytes) {
    if (exceeded_ || bytes.size() > limit_ - data_.size()) {
      exceeded_ = true;
      return false;
    }
    data_.append(bytes);
    return true;
  }

  bool exceeded() const { return exceeded_; }
  std::size_t limit() const { return limit_; }
  const std::string& data() const { return data_; }
  std::string take() { return std::move(data_); }

 private:
  std::size_t limit_;
  std::string data_;
  bool exceeded_ = false;
};

class OutputTail {
 public:
  explicit OutputTail(std::size_t keep) : keep_(keep) {}

  void append(std::string_view bytes) {
    if (bytes.size() >= keep_) {
      data_.assign(bytes.substr(bytes.size() - keep_));
      return;
    }
    data_.append(bytes);
    // Dropping the front only now and then keeps appends cheap.
    if (data_.size() >= 2 * keep_) data_.erase(0, data_.size() - keep_);
  }

  // The last `keep` bytes appended.
  std::string text() const {
    if (data_.size() <= keep_) return data_;
    return data_.substr(data_.size() - keep_);
  }

 private:
  std::size_t keep_;
  std::string data_;
};

}  // namespace shotharbor::util
