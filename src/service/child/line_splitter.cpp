#include "child/line_splitter.h"

#include <algorithm>
#include <utility>

namespace helper::child {

bool IsValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (size - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

bool LineSplitter::Emit(std::string line) {
  if (!IsValidUtf8(line)) {
    stopped_ = true;
    std::string().swap(current_);
    return false;
  }
  sink_(std::move(line));
  return true;
}

bool LineSplitter::EmitLongPieces(bool complete) {
  for (;;) {
    const bool open_cr = !complete && !current_.empty() && current_.back() == '\r';
    const std::size_t content = current_.size() - (open_cr ? 1 : 0);
    if (content <= MaxEntryBytes) return true;
    // Back to the start of the character that would be cut (at most three
    // continuation bytes); text that is not UTF-8 is cut anywhere and
    // refused by Emit.
    std::size_t cut = MaxEntryBytes;
    while (cut > MaxEntryBytes - 3 && (static_cast<unsigned char>(current_[cut]) & 0xC0) == 0x80) --cut;
    if ((static_cast<unsigned char>(current_[cut]) & 0xC0) == 0x80) cut = MaxEntryBytes;
    std::string piece = current_.substr(0, cut);
    current_.erase(0, cut);
    if (!Emit(std::move(piece))) return false;
  }
}

LineSplitter::Status LineSplitter::Feed(std::span<const std::byte> chunk) {
  if (stopped_) return Status::kStop;
  const char* data = reinterpret_cast<const char*>(chunk.data());
  const char* end = data + chunk.size();
  while (data != end) {
    const char* newline = std::find(data, end, '\n');
    // Appended in slices of one entry at most, so that a large chunk never
    // makes the pending line much longer than an entry.
    while (data != newline) {
      const std::size_t slice = std::min<std::size_t>(newline - data, MaxEntryBytes);
      current_.append(data, slice);
      data += slice;
      if (!EmitLongPieces(false)) return Status::kStop;
    }
    if (newline == end) break;
    data = newline + 1;
    // The line feed and one carriage return directly before it are the terminator.
    if (!current_.empty() && current_.back() == '\r') current_.pop_back();
    if (!EmitLongPieces(true) || !Emit(std::exchange(current_, std::string()))) return Status::kStop;
  }
  return Status::kContinue;
}

void LineSplitter::Finish() {
  if (stopped_ || current_.empty()) return;
  // A last CR without LF stays.
  if (EmitLongPieces(true)) Emit(std::exchange(current_, std::string()));
}

}  // namespace helper::child
