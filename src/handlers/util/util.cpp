/*
 * Builds the (status, JSON body) pairs that handlers reply with, using the status table as the
 * gate. Resp, NewMsgResp and ErrResp each pass the code through MustKnow first, so a code outside
 * the table throws before a body is built or an error recorded. Success bodies are written by
 * MsgResp::ToJSON, while ErrResp builds its own object. The table is the one piece of shared state
 * and is only read once built.
 */
#include "src/handlers/util/util.h"

#include <stdexcept>

#include <boost/json.hpp>

namespace util {

namespace {

// The table has gaps: 305 and 307 are in it, so MustKnow(306) throws "status code not found 306".
void MustKnow(int code) {
  if (statusCodes().count(code) == 0) {
    throw std::logic_error("status code not found " + std::to_string(code));
  }
}

}  // namespace

boost::json::value MsgResp::ToJSON() const { return boost::json::object{{"msg", Msg}}; }

const std::map<int, std::string>& statusCodes() {
  // Built on the first call, which the language makes thread-safe, and alive until the program
  // ends, so the returned reference stays valid for callers that keep it.
  static const std::map<int, std::string> codes = {
      {100, "Continue"},
      {101, "SwitchingProtocols"},
      {102, "Processing"},
      {103, "EarlyHints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "NonAuthoritativeInfo"},
      {204, "NoContent"},
      {205, "ResetContent"},
      {206, "PartialContent"},
      {207, "MultiStatus"},
      {208, "AlreadyReported"},
      {226, "IMUsed"},
      {300, "MultipleChoices"},
      {301, "MovedPermanently"},
      {302, "Found"},
      {303, "SeeOther"},
      {304, "NotModified"},
      {305, "UseProxy"},
      {307, "TemporaryRedirect"},
      {308, "PermanentRedirect"},
      {400, "BadRequest"},
      {401, "Unauthorized"},
      {402, "PaymentRequired"},
      {403, "Forbidden"},
      {404, "NotFound"},
      {405, "MethodNotAllowed"},
      {406, "NotAcceptable"},
      {407, "ProxyAuthRequired"},
      {408, "RequestTimeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "LengthRequired"},
      {412, "PreconditionFailed"},
      {413, "RequestEntityTooLarge"},
      {414, "RequestURITooLong"},
      {415, "UnsupportedMediaType"},
      {416, "RequestedRangeNotSatisfiable"},
      {417, "ExpectationFailed"},
      {418, "Teapot"},
      {421, "MisdirectedRequest"},
      {422, "UnprocessableEntity"},
      {423, "Locked"},
      {424, "FailedDependency"},
      {425, "TooEarly"},
      {426, "UpgradeRequired"},
      {428, "PreconditionRequired"},
      {429, "TooManyRequests"},
      {431, "RequestHeaderFieldsTooLarge"},
      {451, "UnavailableForLegalReasons"},
      {500, "InternalServerError"},
      {501, "NotImplemented"},
      {502, "BadGateway"},
      {503, "ServiceUnavailable"},
      {504, "GatewayTimeout"},
      {505, "HTTPVersionNotSupported"},
      {506, "VariantAlsoNegotiates"},
      {507, "InsufficientStorage"},
      {508, "LoopDetected"},
      {510, "NotExtended"},
      {511, "NetworkAuthenticationRequired"},
  };
  return codes;
}

std::pair<int, boost::json::value> Resp(int code) {
  MustKnow(code);
  // at() cannot throw here because MustKnow has just found the code. Resp(404) gives 404 with
  // {"msg":"NotFound"}.
  return {code, MsgResp{statusCodes().at(code)}.ToJSON()};
}

std::pair<int, boost::json::value> NewMsgResp(int code, std::string_view msg) {
  MustKnow(code);
  return {code, MsgResp{std::string(msg)}.ToJSON()};
}

std::pair<int, boost::json::value> ErrResp(web::Context& c, int code, const errors::Error& err) {
  MustKnow(code);
  // Tested before AddError, so a rejected call leaves the request's error list as it was.
  if (!err) throw std::logic_error("err is nil");
  c.AddError(err, web::ErrorKind::Private);
  return {code, boost::json::object{{"error", err.Message()}}};
}

}  // namespace util
