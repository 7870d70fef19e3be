#include "src/json/record.h"

#include <utility>

#include <boost/json/parse.hpp>

namespace json {

using errors::Error;

RecordReader::RecordReader(std::string_view text, std::string what) : what_(std::move(what)) {
  boost::system::error_code ec;
  doc_ = boost::json::parse(text, ec);
  if (ec) {
    err_ = Error::New(what_ + ": " + ec.message());
  } else if (!doc_.is_object()) {
    err_ = Error::New(what_ + ": not an object");
  }
}

const boost::json::value* RecordReader::member(const char* name, bool (boost::json::value::*is)() const noexcept) {
  if (err_) return nullptr;
  const boost::json::value* v = doc_.get_object().if_contains(name);
  if (v == nullptr || !(v->*is)()) {
    err_ = Error::New(what_ + ": member " + name);
    return nullptr;
  }
  return v;
}

RecordReader& RecordReader::Text(const char* name, std::string& out) {
  if (const auto* v = member(name, &boost::json::value::is_string)) out = std::string(v->get_string());
  return *this;
}

RecordReader& RecordReader::Int(const char* name, int64_t& out) {
  if (const auto* v = member(name, &boost::json::value::is_int64)) out = v->get_int64();
  return *this;
}

RecordReader& RecordReader::Bool(const char* name, bool& out) {
  if (const auto* v = member(name, &boost::json::value::is_bool)) out = v->get_bool();
  return *this;
}

}  // namespace json
