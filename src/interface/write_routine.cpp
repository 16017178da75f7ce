// .Call routine of the BAM writer: the request routine of bam_write().
#include <Rcpp.h>

#include "bam_output/bam_write.h"
#include "interface/call_arguments.h"
#include "interface/engine_call.h"
#include "interface/routines.h"
#include "reader/sources/hts_record_source.h"

extern "C" SEXP _Nivostra_bam_write_cpp(SEXP list) {
  return request_routine(list, [](call_request& request) {
    write_options options = write_options_of(request);
    // The mates' pass reads the whole file with every thread of the call.
    options.whole_file = request.scan;
    options.whole_file.n_threads = int(request.threads);
    write_result result;
    run_call(request, [&](call_status& status) {
      options.whole_file.after_batch = request.scan.after_batch;
      options.whole_file.should_stop = request.scan.should_stop;
      options.whole_file.decoded_source = record_source_for(request.reference);
      write_bam(request.scan, options, status, result);
    });
    return Rcpp::List::create(Rcpp::Named("records") = double(result.records),
                              Rcpp::Named("index") = result.index_path);
  });
}
