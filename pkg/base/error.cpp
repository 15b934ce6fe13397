#include "pkg/base/error.h"

#include <cctype>
#include <cstring>
#include <exception>

namespace quenlor::base {

bool Error::Is(std::string_view kind) const { return Find(kind) != nullptr; }

const Error* Error::Find(std::string_view kind) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

Error Error::Wrap(std::string_view context) const {
  std::string msg(context);
  msg += ": ";
  msg += message_;
  return Error(std::move(msg), *this);
}

Error ErrnoError(int err) {
  // Lower-case the system's wording so it reads inside a sentence.
  std::string s = std::strerror(err);
  if (!s.empty() && !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return Error(std::move(s)).WithCode(err).WithKind("errno");
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  return ErrnoError(err).Wrap(msg);
}

std::string CurrentExceptionText(std::string_view fallback) {
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (const Error& ex) {
      return ex.message();
    } catch (...) {
    }
  }
  return std::string(fallback);
}

}  // namespace quenlor::base
