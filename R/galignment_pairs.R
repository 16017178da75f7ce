#' Paired-end alignments of a BAM file as a GAlignmentPairs object
#'
#' Reads the mapped records of a BAM file in one parallel pass and pairs the
#' mates, returning the same
#' \code{\link[GenomicAlignments:GAlignmentPairs-class]{GAlignmentPairs}}
#' object as \code{GenomicAlignments::readGAlignmentPairs()}: the same
#' pairs, in the same order, with the same treatment of records that cannot
#' be paired.
#'
#' Only records with FLAG bit 0x1 (paired) set and bit 0x8 (mate unmapped)
#' clear are candidates, on top of \code{filter}. Two records are mates when
#' they have the same name, each one's mate reference and mate position are
#' the other's reference and position, each one's mate strand (0x20) is the
#' other's strand (0x10), one is the first segment (0x40) and the other the
#' last (0x80), and they agree on the proper-pair (0x2) and secondary
#' (0x100) bits. Records with no such mate are dropped; records that could
#' be paired in more than one way (for example duplicated records) are
#' dropped with a warning and can be retrieved with
#' \code{GenomicAlignments::getDumpedAlignments()}. Pairs are ordered by the
#' reference and start of their first mate, and pairs that tie by the
#' position in the file of their later mate.
#'
#' @inheritParams bam_galignments
#' @param use_names If \code{TRUE}, the read names become the
#'   \code{names()} of the pairs.
#' @param strand_mode The strand mode of the result: 1 (the pair's strand is
#'   that of its first mate), 2 (that of its last mate) or 0 (no strand);
#'   see \code{GenomicAlignments::strandMode()}.
#' @return A \code{GAlignmentPairs} object whose \code{seqinfo()} holds every
#'   sequence of the header with its length.
#' @seealso \code{\link{bam_galignments}}, \code{\link{bam_filter}}
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' pairs <- bam_galignment_pairs(bam)
#' pairs
#' # proper pairs without duplicates, strand of the last mate (dUTP libraries)
#' bam_galignment_pairs(bam, strand_mode = 2,
#'                      filter = bam_filter(proper_pair = TRUE, duplicate = FALSE))
#' @export
bam_galignment_pairs <- function(file, use_names = FALSE, strand_mode = 1,
                                 threads = default_threads(), filter = bam_filter()) {
  path <- check_bam_file(file)
  use_names <- check_flag(use_names, "use_names")
  if (!is.numeric(strand_mode) || length(strand_mode) != 1L ||
      !strand_mode %in% 0:2) {
    stop("`strand_mode` must be 0, 1 or 2", call. = FALSE)
  }
  threads <- check_threads(threads)
  filter <- pairing_filter(check_filter(filter))
  payload <- read_galignment_payload(path, threads, filter, TRUE,
                                     c("flag", "mrnm", "mpos"))
  gal <- report_unusual_alignments(
    galignments_from_payload(payload, TRUE, character()), payload)
  pair_mates(gal, payload$mcols, use_names, as.integer(strand_mode))
}

# Candidates for pairing are paired records whose mate is mapped.
pairing_filter <- function(filter) {
  filter$required_flags <- bitwOr(filter$required_flags, flag_bits[["paired"]])
  filter$excluded_flags <- bitwOr(filter$excluded_flags, flag_bits[["mate_unmapped"]])
  filter
}

# The FLAG bits that must agree between mates, and those that swap.
pairing_bits <- 0x1F2L  # proper pair, strands, first/last, secondary
swap_bits <- function(flag) {
  bitwOr(bitwOr(bitwAnd(flag, 0x102L),
                bitwOr(bitwShiftL(bitwAnd(flag, 0x10L), 1L),
                       bitwShiftR(bitwAnd(flag, 0x20L), 1L))),
         bitwOr(bitwShiftL(bitwAnd(flag, 0x40L), 1L),
                bitwShiftR(bitwAnd(flag, 0x80L), 1L)))
}

# Every record has a signature (name, reference, position, mate reference,
# mate position, pairing bits) and the signature its mate must have (the
# same with own and mate fields swapped). Records sharing a signature form a
# class; a record is mated when its class and the class of its wanted mate
# each hold exactly one record, ambiguous when the wanted class holds
# records but the pairing is not one to one, unmated when it is empty.
# Returns each record's mate (0 when it has none) and whether it is
# ambiguous.
mates_by_class <- function(fields) {
  n <- length(fields$ref)
  keys <- with(fields, list(c(qname_id, qname_id), c(ref, mate_ref), c(pos, mate_pos),
                            c(mate_ref, ref), c(mate_pos, pos),
                            c(bitwAnd(flag, pairing_bits), swap_bits(flag))))
  o <- do.call(order, c(unname(keys), method = "radix"))
  starts <- rep(FALSE, 2L * n)
  if (n > 0L) starts[1L] <- TRUE
  for (key in keys) {
    sorted <- key[o]
    starts[-1L] <- starts[-1L] | sorted[-1L] != sorted[-length(sorted)]
  }
  class <- integer(2L * n)
  class[o] <- cumsum(starts)
  own <- class[seq_len(n)]
  wanted <- class[n + seq_len(n)]
  size <- tabulate(own, nbins = 2L * n)
  mated <- size[own] == 1L & size[wanted] == 1L
  record_of_class <- integer(2L * n)
  record_of_class[own] <- seq_len(n)
  mate <- integer(n)
  mate[mated] <- record_of_class[wanted[mated]]
  list(mate = mate, ambiguous = !mated & size[wanted] >= 1L)
}

# The same answer, found fast for the usual case: a name held by exactly two
# records is a pair when each record's mate fields are the other's own
# fields, and never ambiguous. Names held by three records or more (several
# alignments of a read) go through the classes above.
find_mates <- function(fields) {
  n <- length(fields$ref)
  mate <- integer(n)
  ambiguous <- logical(n)
  o <- order(fields$qname_id, method = "radix")
  id <- fields$qname_id[o]
  runs <- rle(id)
  size <- rep.int(runs$lengths, runs$lengths)
  two <- which(size == 2L)
  i <- o[two[c(TRUE, FALSE)]]
  j <- o[two[c(FALSE, TRUE)]]
  swapped <- swap_bits(fields$flag)
  bits <- bitwAnd(fields$flag, pairing_bits)
  paired <- with(fields, ref[j] == mate_ref[i] & pos[j] == mate_pos[i] &
                   mate_ref[j] == ref[i] & mate_pos[j] == pos[i] & bits[j] == swapped[i])
  mate[i[paired]] <- j[paired]
  mate[j[paired]] <- i[paired]
  many <- o[size >= 3L]
  if (length(many) > 0L) {
    found <- mates_by_class(lapply(fields, `[`, many))
    has_mate <- found$mate > 0L
    mate[many[has_mate]] <- many[found$mate[has_mate]]
    ambiguous[many] <- found$ambiguous
  }
  list(mate = mate, ambiguous = ambiguous)
}

pair_mates <- function(gal, columns, use_names, strand_mode) {
  flag <- columns$flag
  fill <- function(x) { x[is.na(x)] <- -1L; x }
  qnames <- names(gal)
  mates <- find_mates(list(qname_id = match(qnames, qnames),
                           ref = as.integer(gal@seqnames), pos = fill(gal@start),
                           mate_ref = fill(as.integer(columns$mrnm)),
                           mate_pos = fill(columns$mpos), flag = flag))
  report_ambiguous(gal, flag, mates$ambiguous)

  first <- which(mates$mate > 0L & bitwAnd(flag, 0x40L) != 0L & bitwAnd(flag, 0x80L) == 0L)
  last <- mates$mate[first]
  o <- order(as.integer(gal@seqnames)[first], gal@start[first], pmax(first, last),
             method = "radix")
  first <- first[o]
  last <- last[o]

  pair_names <- if (use_names) qnames[first] else NULL
  gal <- unname(gal)
  GenomicAlignments::GAlignmentPairs(
    gal[first], gal[last], strandMode = strand_mode,
    isProperPair = bitwAnd(flag[first], 0x2L) != 0L, names = pair_names)
}

# readGAlignmentPairs() drops the records it cannot pair unambiguously into
# GenomicAlignments' dump, with this warning.
report_ambiguous <- function(gal, flag, ambiguous) {
  GenomicAlignments::flushDumpedAlignments()
  count <- sum(ambiguous)
  if (count == 0L) return(invisible())
  dumped <- gal[ambiguous]
  S4Vectors::mcols(dumped) <- S4Vectors::DataFrame(flag = flag[ambiguous])
  dump <- utils::getFromNamespace("dumpAlignments", "GenomicAlignments")
  dump(dumped)
  warning("  ", count, " alignments with ambiguous pairing ",
          "were dumped.\n    Use 'getDumpedAlignments()' to retrieve ",
          "them from the dump environment.", call. = FALSE)
}
