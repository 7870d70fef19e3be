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

const boost::json::value* RecordReader::member(const char* name) {
  if (err_) return nullptr;
  return doc_.get_object().if_contains(name);
}

RecordReader& RecordReader::Text(const char* name, std::string& out) {
  const boost::json::value* v = member(name);
  if (err_) return *this;
  if (v == nullptr || !v->is_string()) {
    err_ = Error::New(what_ + ": member " + name);
  } else {
    out = std::string(v->get_string());
  }
  return *this;
}

RecordReader& RecordReader::Int(const char* name, int64_t& out) {
  const boost::json::value* v = member(name);
  if (err_) return *this;
  if (v == nullptr || !v->is_int64()) {
    err_ = Error::New(what_ + ": member " + name);
  } else {
    out = v->get_int64();
  }
  return *this;
}

RecordReader& RecordReader::Bool(const char* name, bool& out) {
  const boost::json::value* v = member(name);
  if (err_) return *this;
  if (v == nullptr || !v->is_bool()) {
    err_ = Error::New(what_ + ": member " + name);
  } else {
    out = v->get_bool();
  }
  return *this;
}

}  // namespace json
