#include "qor_capture/panics.hpp"

#include <stdexcept>

namespace qor_capture::panics {

std::string message(const std::exception_ptr& failure) {
  if (!failure) return "a panic with no message";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* s) {
    return s ? std::string(s) : std::string("a panic with no message");
  } catch (const std::string& s) {
    return s;
  } catch (...) {}
  return "a panic with no message";
}

}  // namespace qor_capture::panics
