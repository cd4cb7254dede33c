// The project's one type of unexpected failure.
//
// Expected failures are absl::Status values. A programming error (adding to a packed work
// unit, sending on a closed queue, ...) calls Panic(), which throws a Failure carrying the
// message and the stack of the thread that failed. The task runner (robustly::Run) catches
// it, logs it and runs the task again; in the main task CatchPanic ends the process.
#ifndef RZ_CORE_PANIC_H_
#define RZ_CORE_PANIC_H_

#include <exception>
#include <string>

namespace rz {

class Failure : public std::exception {
 public:
  Failure(std::string message, std::string stack)
      : message_(std::move(message)), stack_(std::move(stack)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  // The stack trace captured where Panic was called, one frame per line.
  const std::string& stack() const { return stack_; }

 private:
  std::string message_;
  std::string stack_;
};

// Throws a Failure with `message` and the current stack trace.
[[noreturn]] void Panic(std::string message);

// Returns a readable text of an exception caught with catch (...): the Failure message,
// std::exception::what(), or "unknown failure".
std::string DescribeCurrentException();

}  // namespace rz

#endif  // RZ_CORE_PANIC_H_
