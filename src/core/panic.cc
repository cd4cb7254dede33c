/*
 * Raises failures with a stack trace and turns a caught exception into text.
 */
#include "core/panic.h"

#include "platform/stack.h"

namespace rz {

void Panic(std::string message) { throw Failure(std::move(message), platform::StackTrace(1)); }

std::string DescribeCurrentException() {
  try {
    // With no exception being handled, this calls std::terminate.
    throw;
  } catch (const Failure& f) {
    return f.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace rz
