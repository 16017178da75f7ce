// The remote-file helpers R's layer uses for S3 locations, whose requests
// must be signed: the headers of a file (for the checks before and after a
// call, and the index cache) and the copy of a file (an index into the
// cache). The credentials stay on this side.
#include <Rcpp.h>

#include "interface/engine_call.h"
#include "interface/routines.h"
#include "reader/blocks/remote_file.h"

namespace {

std::string single_string(SEXP value, const char* what) {
  if (TYPEOF(value) != STRSXP || XLENGTH(value) != 1 || STRING_ELT(value, 0) == NA_STRING)
    Rcpp::stop(std::string(what) + " must be a single string");
  return CHAR(STRING_ELT(value, 0));
}

int single_count(SEXP value, const char* what) {
  if (TYPEOF(value) != INTSXP || XLENGTH(value) != 1 || INTEGER(value)[0] == NA_INTEGER)
    Rcpp::stop(std::string(what) + " must be a single integer");
  return INTEGER(value)[0];
}

}  // namespace

// A list of "status" (0: no answer), "failure" (why, when no answer) and
// "fields": the answer's content-length, etag, last-modified,
// accept-ranges and retry-after, by those names (absent ones left out).
// `timeout`: seconds without a byte before the request fails.
extern "C" SEXP _Nivostra_remote_head_cpp(SEXP location, SEXP timeout) {
  return call_routine([&]() -> SEXP {
    const remote_answer a = remote_head(single_string(location, "the location"),
                                        single_count(timeout, "the timeout"));
    Rcpp::List fields;
    const std::pair<const char*, const std::string*> named[] = {
        {"content-length", &a.content_length}, {"etag", &a.etag},
        {"last-modified", &a.last_modified},   {"accept-ranges", &a.accept_ranges},
        {"retry-after", &a.retry_after}};
    for (const auto& [name, value] : named)
      if (!value->empty()) fields[name] = *value;
    return Rcpp::List::create(Rcpp::Named("status") = int(a.status),
                              Rcpp::Named("failure") = a.failure,
                              Rcpp::Named("fields") = fields);
  });
}

// "" when the file was copied whole into `destination`, else the cause;
// `timeout` and `retries` as for the reads of a call.
extern "C" SEXP _Nivostra_remote_fetch_cpp(SEXP location, SEXP destination, SEXP timeout,
                                           SEXP retries) {
  return call_routine([&]() -> SEXP {
    remote_settings settings;
    settings.stall_seconds = single_count(timeout, "the timeout");
    settings.retries = single_count(retries, "the retries");
    return Rcpp::wrap(fetch_remote_file(single_string(location, "the location"),
                                        single_string(destination, "the destination"),
                                        settings));
  });
}
