// Error value of the content layer and the command: an outermost message over a chain of causes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quillmoor_dat/bin_read_error.h"
#include "quillmoor_dat/dat_error.h"

namespace quillmoor::content {

class ChainError {
 public:
  explicit ChainError(std::string message) : message_(std::move(message)) {}
  // The DatError's text, with its cause (Io, BinRead, PathError) as the one further link.
  static ChainError from(const dat::DatError& error);
  static ChainError from(const dat::BinReadError& error);

  // Wraps: `message` becomes the outermost message and the old one the first cause.
  [[nodiscard]] ChainError context(std::string message) &&;

  const std::string& message() const noexcept { return message_; }
  // Outermost first.
  const std::vector<std::string>& causes() const noexcept { return causes_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The plain-text report of an error that ended a run: "Error: " and the message, then the causes
// under "Caused by:" (one indented four spaces; several numbered), with a final newline.
std::string format_error_report(const ChainError& error);

}  // namespace quillmoor::content
