#' Read counts per reference sequence
#'
#' Counts the alignment records of a BAM, CRAM or SAM file on each reference sequence of
#' its header, in one parallel pass. With \code{regions}, only records that
#' overlap at least one region are counted; a record overlapping several
#' regions still counts once. Overlap uses closed 1-based intervals, and a
#' record covers the reference bases from its position to the end of its
#' alignment (the M, D, N, = and X operations of its CIGAR), so a record that
#' touches a region at a single base overlaps it.
#'
#' With \code{by = "region"}, the counts are per region instead: every mapped
#' record that passes \code{filter} counts once in every region it overlaps,
#' with the same overlap rule, so overlapping and duplicated regions each get
#' the record.
#'
#' @inheritParams bam_mapq
#' @inheritSection bam_mapq Several files
#' @inheritSection bam_split Split
#' @param regions \code{NULL} (count everything), or the regions to count in:
#'   a \code{GRanges}, a data frame with the columns \code{start}, \code{end}
#'   and a sequence column named \code{seqnames}, \code{seqname} (as in the
#'   results of \code{by = "region"}) or \code{chrom}, or character strings
#'   such as \code{"chr1:1000-2000"} or \code{"chr1:1,000-2,000"}, or a bare
#'   sequence name such as \code{"chr1"} for the whole sequence (names that
#'   contain \code{:} are given in a data frame instead). Starts and ends
#'   are 1-based and inclusive. A strand comes from a \code{GRanges}, a
#'   data frame's \code{strand} column or a string's suffix
#'   (\code{"chr1:1000-2000:+"}); it is used only with
#'   \code{ignore_strand = FALSE}. A start below 1 or a
#'   position above 2,147,483,647 is an error, in every form, and so is a
#'   string or data-frame region that ends before it starts (such as
#'   \code{"chr1:2000-1000"}), and so is a region with a missing
#'   (\code{NA}) name, start or end. An empty \code{GRanges} range selects
#'   nothing. Every region name must be a sequence of the BAM header.
#' @param ignore_strand If \code{TRUE} (the default, as for the \code{which}
#'   of Rsamtools' \code{ScanBamParam}), a record is selected by a region
#'   whatever the strands. If \code{FALSE}, only records on the region's
#'   strand are: a \code{"+"} region selects forward-strand records, a
#'   \code{"-"} region reverse-strand records (FLAG bit 0x10), and a
#'   \code{"*"} region (or one without a strand) both, as
#'   \code{countOverlaps(ignore.strand = FALSE)} counts them.
#' @param include_unmapped If \code{TRUE}, a last row \code{"*"} counts the
#'   unmapped records that pass \code{filter}. With \code{regions} it is
#'   always 0, since an unmapped record overlaps no region. Not used with
#'   \code{by = "region"}.
#' @param by \code{"reference"} (the default) for one count per header
#'   sequence; \code{"region"} for one count per region of \code{regions},
#'   which must then be given.
#' @param as_se If \code{TRUE}, the counts come as a
#'   \code{SummarizedExperiment} (package SummarizedExperiment needed), also
#'   for one file: one column per sample, the assay \code{counts} (integer,
#'   or double if a count exceeds 2^31 - 1), and the
#'   \code{colData} columns \code{sample}, \code{path} and, with
#'   \code{include_unmapped}, \code{unmapped}. Its \code{rowRanges} are the
#'   references (each from 1 to its length, with the header's lengths as
#'   seqlengths), or with \code{by = "region"} the regions (which must then
#'   all be complete).
#' @return A data frame with one row per header sequence in header order
#'   (then \code{"*"} if asked for) and the columns \code{seqnames}
#'   (character), \code{seqlength} (integer, \code{NA} for \code{"*"}) and
#'   \code{count} (double). For several files, a double matrix of counts with
#'   one row per sequence of any of their headers (in the order they first
#'   appear, then \code{"*"} if asked for) and one column per sample, named
#'   after them (0 for a sequence that a file's header lacks, \code{NA} for a
#'   file that failed with \code{on_error = "continue"}); a sequence name must
#'   have the same length in every file that has it.
#'   With \code{as_se = TRUE}, a \code{SummarizedExperiment} whose
#'   \code{assay()} is that matrix without the \code{"*"} row.
#'
#'   With \code{by = "region"}, a data frame with one row per region in the
#'   order given (duplicates kept) and the columns \code{seqnames},
#'   \code{start}, \code{end} (as given) and \code{count} (double; 0 for a
#'   region that selects nothing), with the
#'   regions' names, when they have them, as row names. For several files, a
#'   matrix with one row per region (named by the regions' names when they
#'   have unique ones, else \code{"seqnames:start-end"}) and one column per
#'   sample.
#' @seealso \code{\link{bam_filter}}, \code{\link{bam_mapq}}
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' bam_count(bam, include_unmapped = TRUE, threads = 2)
#' # primary alignments with MAPQ of at least 30
#' bam_count(bam, threads = 2, filter = bam_filter(min_mapq = 30, secondary = FALSE,
#'                                                 supplementary = FALSE))
#' # within regions, given as text or as a data frame
#' bam_count(bam, regions = c("chr1:1-1,000", "chr2:5,001-6,000"), threads = 2)
#' bam_count(bam, regions = data.frame(seqnames = "chr1", start = c(1, 501),
#'                                     end = c(1000, 2000)), threads = 2)
#' # one count per region, overlapping regions each counting a record
#' bam_count(bam, regions = c("chr1:1-1,000", "chr1:501-2,000"), by = "region",
#'           threads = 2)
#' # several files: a matrix of references (or regions) by samples
#' bam_count(c(a = bam, b = bam), threads = 2)
#' bam_count(c(a = bam, b = bam), regions = c(left = "chr1:1-1,000",
#'           right = "chr1:501-2,000"), by = "region", threads = 2)
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   bam_count(c(a = bam, b = bam), threads = 2, as_se = TRUE)
#' }
#' @export
bam_count <- function(file, regions = NULL, index = NULL, use_index = NA,
                      include_unmapped = FALSE,
                      reference = NULL, threads = default_threads(), filter = bam_filter(),
                      by = c("reference", "region"), as_se = FALSE,
                      BPPARAM = SerialParam(), threads_per_worker = NULL,
                      on_error = c("stop", "continue"),
                      ignore_strand = TRUE, split = NULL) {
  args <- bam_arguments(file, reference, threads, filter, regions, index, use_index,
                        ignore_strand)
  check_on_error(on_error)
  by <- check_count_by(by, regions)
  include_unmapped <- check_flag(include_unmapped, "include_unmapped")
  as_se <- check_flag(as_se, "as_se")
  split <- check_split(split)
  if (!is.null(split)) {
    return(split_count(args, split, BPPARAM, threads_per_worker, by, include_unmapped,
                       as_se, regions))
  }
  if (several_files(args$files) || as_se) return(for_each_file(
    args$files, bam_count, args$threads, BPPARAM, on_error,
    threads_per_worker = threads_per_worker,
    function(results) {
      if (by == "region") return(region_count_table(results, as_se, args$files$paths, regions))
      count_table(results, as_se, args$files$paths)
    },
    regions = regions, use_index = args$use_index, include_unmapped = include_unmapped,
    filter = args$filter, by = by, ignore_strand = ignore_strand,
    per_file = per_file_arguments(args)))
  if (by == "region") {
    request <- file_request(args, per_region = TRUE)
    return(region_count_data_frame(call_on_file(`_Nivostra_count_reads_cpp`, request),
                                   args$regions, regions))
  }
  request <- file_request(args, include_unmapped = include_unmapped)
  table <- call_on_file(`_Nivostra_count_reads_cpp`, request)
  # The reference column is named as in GRanges and every other result.
  names(table)[names(table) == "seqname"] <- "seqnames"
  table
}

# bam_count() with `split`: the parts' counts added, then the result of one
# file as bam_count() makes it.
split_count <- function(args, split, BPPARAM, threads_per_worker, by, include_unmapped,
                        as_se, regions) {
  routine <- "_Nivostra_count_reads_cpp"
  if (by == "region") {
    parts <- run_split(args, split, BPPARAM, threads_per_worker, routine, per_region = TRUE)
    table <- region_count_data_frame(Reduce(`+`, parts), args$regions, regions)
    results <- stats::setNames(list(table), args$files$labels)
    if (as_se) return(region_count_table(results, as_se, args$files$paths, regions))
    return(table)
  }
  parts <- run_split(args, split, BPPARAM, threads_per_worker, routine,
                     include_unmapped = include_unmapped)
  table <- add_count_tables(parts)
  names(table)[names(table) == "seqname"] <- "seqnames"
  if (as_se) {
    return(count_table(stats::setNames(list(table), args$files$labels), as_se,
                       args$files$paths))
  }
  table
}

check_count_by <- function(by, regions) {
  choices <- c("reference", "region")
  if (identical(by, choices)) return("reference")
  if (!is.character(by) || length(by) != 1L || !by %in% choices) {
    stop("`by` must be \"reference\" or \"region\"", call. = FALSE)
  }
  if (by == "region" && is.null(regions)) {
    stop("`by = \"region\"` needs `regions`", call. = FALSE)
  }
  by
}

# One count per region: seqnames, start and end as given, then the count.
region_count_data_frame <- function(counts, vectors, regions) {
  table <- data.frame(seqnames = as.character(vectors$seqnames), start = vectors$starts,
                      end = vectors$ends, count = counts, stringsAsFactors = FALSE)
  labels <- region_names(regions)
  if (!is.null(labels)) row.names(table) <- labels
  table
}

# The regions' own names when every one has a distinct name, else NULL.
region_names <- function(regions) {
  labels <- if (is.data.frame(regions)) NULL else names(regions)
  if (is.null(labels) || anyNA(labels) || !all(nzchar(labels)) || anyDuplicated(labels)) {
    return(NULL)
  }
  labels
}

# Counts per region of several files: a matrix of regions by samples, or a
# SummarizedExperiment with the regions as rowRanges.
region_count_table <- function(results, as_se, paths, regions) {
  ok <- results[!failed_files(results)]
  if (length(ok) == 0L) {
    stop("every file failed; there are no counts to combine", call. = FALSE)
  }
  rows <- ok[[1L]][, c("seqnames", "start", "end")]
  labels <- region_names(regions)
  if (is.null(labels)) labels <- sprintf("%s:%s-%s", rows$seqnames, rows$start, rows$end)
  counts <- matrix(NA_real_, nrow(rows), length(results),
                   dimnames = list(labels, names(results)))
  for (label in names(ok)) counts[, label] <- ok[[label]]$count
  if (!as_se) return(with_errors(counts, results))
  for (package in c("SummarizedExperiment", "GenomicRanges")) {
    if (!requireNamespace(package, quietly = TRUE)) {
      stop(sprintf("`as_se = TRUE` needs the %s package", package), call. = FALSE)
    }
  }
  ranges <- GenomicRanges::GRanges(rows$seqnames, IRanges::IRanges(rows$start, rows$end))
  names(ranges) <- labels
  columns <- S4Vectors::DataFrame(sample = colnames(counts), path = unname(paths),
                                  row.names = colnames(counts))
  with_errors(SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = integer_counts(counts)), rowRanges = ranges, colData = columns),
    results)
}

# The parallel vectors of the regions of a request, from any of the forms
# bam_count() accepts: seqnames, starts and ends, and unless strands are
# ignored the regions' strands ("+", "-" or "*").
region_vectors <- function(regions, ignore_strand = TRUE) {
  if (is.null(regions)) {
    return(list(seqnames = character(), starts = integer(), ends = integer()))
  }
  vectors <- if (methods::is(regions, "GenomicRanges")) {
    granges_regions(regions)
  } else if (is.data.frame(regions)) {
    data_frame_regions(regions)
  } else if (is.character(regions)) {
    parse_region_strings(regions)
  } else {
    stop("`regions` must be NULL, a GRanges, a data frame with columns ",
         "seqnames, start and end, or strings like \"chr1:1000-2000\"",
         call. = FALSE)
  }
  check_regions_complete(vectors, regions)
  if (ignore_strand) vectors$strands <- NULL
  vectors
}

# A region with an NA name, start or end is a mistake (a failed lookup, a
# missing value carried along), never a request: it is refused, naming it.
check_regions_complete <- function(vectors, regions) {
  missing <- is.na(vectors$seqnames) | is.na(vectors$starts) | is.na(vectors$ends)
  if (!any(missing)) return(invisible())
  where <- if (is.character(regions)) {
    sprintf("element %d", which(missing))
  } else if (is.data.frame(regions)) {
    sprintf("row %d", which(missing))
  } else {
    sprintf("region %d", which(missing))
  }
  stop_for_regions("`regions` holds NA (a missing sequence name, start or end)", where)
}

region_strands <- function(strands, where) {
  strands <- as.character(strands)
  strands[is.na(strands)] <- "*"
  bad <- !strands %in% c("+", "-", "*")
  if (any(bad)) {
    stop_for_regions("region strand(s) not \"+\", \"-\" or \"*\"",
                     sprintf("%s ('%s')", where[bad], strands[bad]))
  }
  strands
}

granges_regions <- function(regions) {
  if (!requireNamespace("GenomicRanges", quietly = TRUE)) {
    stop("GRanges regions need the GenomicRanges package", call. = FALSE)
  }
  starts <- IRanges::start(regions)
  check_region_starts(starts, sprintf("region %d", seq_along(starts)))
  list(seqnames = as.character(GenomicRanges::seqnames(regions)),
       starts = as.integer(starts), ends = as.integer(IRanges::end(regions)),
       strands = as.character(GenomicRanges::strand(regions)))
}

# The sequence column may be called as in GRanges, as in the package's own
# results, or as in BED files.
seqname_columns <- c("seqnames", "seqname", "chrom")

data_frame_regions <- function(regions) {
  seqname_column <- intersect(seqname_columns, names(regions))[1L]
  missing <- setdiff(c("start", "end"), names(regions))
  if (is.na(seqname_column)) missing <- c("seqnames (or seqname, chrom)", missing)
  if (length(missing) > 0L) {
    stop(sprintf("`regions` lacks the column(s) %s",
                 paste(missing, collapse = ", ")), call. = FALSE)
  }
  rows <- sprintf("row %d", seq_len(nrow(regions)))
  starts <- region_positions(regions$start, "start", rows)
  ends <- region_positions(regions$end, "end", rows)
  check_region_starts(starts, rows)
  check_region_order(starts, ends, rows)
  strands <- if ("strand" %in% names(regions)) regions$strand else rep("*", nrow(regions))
  list(seqnames = as.character(regions[[seqname_column]]), starts = as.integer(starts),
       ends = as.integer(ends), strands = region_strands(strands, rows))
}

# The largest position a region can give: positions are 32-bit signed
# integers in BAM files.
max_region_position <- .Machine$integer.max

# Whole numbers; NA stays NA (refused by check_regions_complete).
region_positions <- function(values, column, where) {
  if (!is.numeric(values) || !all(is.na(values) | values == round(values))) {
    stop(sprintf("`regions$%s` must hold whole numbers", column), call. = FALSE)
  }
  check_region_sizes(values, where)
  values
}

stop_for_regions <- function(what, where) {
  shown <- utils::head(where, 5L)
  more <- if (length(where) > 5L) sprintf(" and %d more", length(where) - 5L) else ""
  stop(sprintf("%s: %s%s", what, paste(shown, collapse = ", "), more), call. = FALSE)
}

# Starts of 0 or less are an error in every form of `regions`, with the same
# message: positions are 1-based, and a region starting before the first
# base is a mistake, never a request.
check_region_starts <- function(starts, where) {
  bad <- !is.na(starts) & starts < 1
  if (any(bad)) {
    stop_for_regions("region start(s) below 1 (positions are 1-based)",
                     sprintf("%s (start %s)", where[bad], format(starts[bad], scientific = FALSE)))
  }
}

# An end before the start is a reversed region, most likely its two numbers
# swapped: refused (as Rsamtools refuses it), not read as holding nothing.
check_region_order <- function(starts, ends, where) {
  bad <- !is.na(starts) & !is.na(ends) & ends < starts
  if (any(bad)) {
    stop_for_regions("region(s) whose end comes before the start (give start-end, start first)",
                     sprintf("%s (%s-%s)", where[bad], format(starts[bad], scientific = FALSE),
                             format(ends[bad], scientific = FALSE)))
  }
}

check_region_sizes <- function(values, where) {
  bad <- !is.na(values) & abs(values) > max_region_position
  if (any(bad)) {
    stop_for_regions(sprintf("region position(s) too large (at most %d)", max_region_position),
                     sprintf("%s (%s)", where[bad], format(values[bad], scientific = FALSE)))
  }
}

# "name" (the whole sequence) or "name:start-end", the numbers optionally
# with thousands separators. The name of a range may itself hold colons (the
# last colon starts the range); a bare name cannot, since "name:..." is read
# as a range: sequences whose names hold colons are given as a data frame.
region_number <- "(-?(?:[0-9]+|[0-9]{1,3}(?:,[0-9]{3})+))"
region_pattern <- paste0("^(.+):", region_number, "-", region_number, "(?::([-+*]))?$")

parse_region_strings <- function(regions) {
  given <- !is.na(regions)
  ranged <- given & grepl(region_pattern, regions, perl = TRUE)
  bare <- given & !ranged & !grepl(":", regions, fixed = TRUE) & nzchar(regions)
  bad <- given & !ranged & !bare
  if (any(bad)) {
    stop(sprintf(paste("malformed region string(s): %s (expected \"name\", \"name:start-end\"",
                       "or \"name:start-end:strand\";",
                       "give sequence names that contain ':' in a data frame)"),
                 paste0("'", regions[bad], "'", collapse = ", ")), call. = FALSE)
  }
  seqnames <- ifelse(given, regions, NA_character_)
  starts <- ifelse(bare, 1, NA_real_)
  ends <- ifelse(bare, max_region_position, NA_real_)
  text <- regions[ranged]
  seqnames[ranged] <- sub(region_pattern, "\\1", text, perl = TRUE)
  number <- function(group) as.numeric(gsub(",", "", sub(region_pattern, group, text, perl = TRUE)))
  starts[ranged] <- number("\\2")
  ends[ranged] <- number("\\3")
  where <- sprintf("'%s'", regions)
  too_large <- ranged & (abs(starts) > max_region_position | abs(ends) > max_region_position)
  if (any(too_large)) {
    stop_for_regions(sprintf("region position(s) too large (at most %d)", max_region_position),
                     where[too_large])
  }
  check_region_starts(starts, where)
  check_region_order(starts, ends, where)
  strands <- rep("*", length(regions))
  strands[ranged] <- sub(region_pattern, "\\4", text, perl = TRUE)
  strands[!nzchar(strands)] <- "*"
  list(seqnames = seqnames, starts = as.integer(starts), ends = as.integer(ends),
       strands = strands)
}
