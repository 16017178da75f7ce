#' Reads per gene, counted the way featureCounts counts them
#'
#' Counts the reads (or, with \code{paired = TRUE}, the fragments) of a BAM
#' file that overlap the features (exons) of each gene, in one parallel pass
#' per file, by the rules of featureCounts (Subread 2.0): a read counts once
#' for the gene whose exons its aligned blocks overlap, however many of them
#' it touches; a read overlapping several genes is ambiguous and not counted
#' (unless \code{multi_overlap}); records with an \code{NH} tag above 1 are
#' not counted (unless \code{multi_mapping}). Every record or fragment that is
#' not counted is tallied by its reason in the summary.
#'
#' The aligned blocks of a read are the runs of M, = and X operations of its
#' CIGAR, deletions included; N (a splice) ends a block. Positions are
#' 1-based and inclusive, as in GTF and SAF files.
#'
#' @section The rules, and featureCounts' options:
#' \tabular{ll}{
#'   \code{strand_specific = "forward"}, \code{"reverse"} \tab \code{-s 1}, \code{-s 2} \cr
#'   \code{paired = TRUE} \tab \code{-p --countReadPairs} \cr
#'   \code{both_mapped = TRUE} \tab \code{-B} \cr
#'   \code{chimeric = FALSE} \tab \code{-C} \cr
#'   \code{multi_overlap = TRUE} \tab \code{-O} \cr
#'   \code{fraction = TRUE} \tab \code{--fraction} \cr
#'   \code{min_overlap = n} \tab \code{--minOverlap n} \cr
#'   \code{multi_mapping = TRUE} \tab \code{-M} \cr
#'   \code{primary_only = TRUE} \tab \code{--primary} \cr
#'   \code{ignore_dup = TRUE} \tab \code{--ignoreDup} \cr
#'   \code{filter = bam_filter(min_mapq = q)} \tab \code{-Q q} \cr
#' }
#' A read fails the first of these checks that applies, and is tallied
#' there: unmapped; MAPQ below the filter's minimum; duplicate (with
#' \code{ignore_dup}); multi-mapped (\code{NH} above 1, without
#' \code{multi_mapping}); secondary (with \code{primary_only}); then
#' overlapping no feature, overlapping every gene by fewer than
#' \code{min_overlap} aligned bases, or ambiguous. A fragment
#' (\code{paired = TRUE}) is checked in featureCounts' order for pairs:
#' unmapped (both mates); with \code{both_mapped}, not a pair with both mates
#' mapped (\code{Unassigned_Singleton}); with \code{chimeric = FALSE}, mates
#' on two references or on one strand (\code{Unassigned_Chimera}); the mate
#' that comes later in the file a duplicate (with \code{ignore_dup}) or
#' multi-mapped (without \code{multi_mapping}); secondary (with
#' \code{primary_only}); both mates below the minimum MAPQ; the mate that
#' comes earlier a duplicate or multi-mapped; then the features. An unmapped
#' mate of a mapped one counts in these checks by its flags and MAPQ (so a
#' pair fails MAPQ only when the unmapped mate's MAPQ is low too), but has no
#' aligned blocks.
#'
#' Rules of featureCounts that may surprise, followed here so that the two
#' agree:
#' \itemize{
#'   \item A feature without strand (\code{"*"}, or \code{"."} in SAF) never
#'     counts a read with \code{strand_specific = "forward"} and counts every
#'     read with \code{"reverse"}.
#'   \item A deletion ends an aligned block as a splice does: the deleted
#'     bases neither overlap features nor count towards \code{min_overlap}.
#'   \item A secondary record counts as any other with
#'     \code{multi_mapping = TRUE}, and a supplementary record always does
#'     (one read may then count twice).
#'   \item With \code{paired = FALSE}, each record of a paired-end file is a
#'     read, as with \code{featureCounts -p} without \code{--countReadPairs}
#'     (featureCounts refuses such a file without \code{-p}); the last read
#'     of a pair is matched to genes by its reversed strand, as a fragment.
#'   \item With \code{paired = TRUE}, a fragment overlapping several genes goes
#'     to the one gene that both mates overlap when there is exactly one, and
#'     each mate is matched to the gene's strand by its own strand (the last
#'     read's reversed). \code{min_overlap} counts the aligned bases of both
#'     mates together, bases that both cover once.
#'   \item \code{both_mapped = TRUE} leaves out the records that are not
#'     paired at all (as \code{Unassigned_Singleton}), not only pairs with an
#'     unmapped mate.
#'   \item MAPQ fails a pair only when both mates are below the minimum; a
#'     pair of which one mate is multi-mapped (or a duplicate) and both are
#'     below it is tallied as \code{Unassigned_MultiMapping} (or
#'     \code{Unassigned_Duplicate}) when that mate comes later in the file
#'     (in a file sorted by position, the one further along the reference),
#'     and as \code{Unassigned_MappingQuality} otherwise. The secondary bit
#'     alone does not make a pair multi-mapped: only \code{NH} does.
#'   \item Mates pair only when they agree in name, in each one's position
#'     and mate position, in the secondary bit and in the \code{HI} tag: its
#'     integer value, or its absence (an \code{HI} that is not an integer
#'     counts as absent). Mates whose \code{HI} differ, or of which one has
#'     it and the other not, are two fragments, each counted alone.
#'   \item A mate whose mate never comes (a secondary record whose mate
#'     fields name the primary mate, for example, or a mate left out of the
#'     file) counts as a fragment alone, and with \code{chimeric = FALSE} is
#'     judged by its own mate fields. An unmapped record alone is
#'     \code{Unassigned_Unmapped} when its flags say its mate is unmapped
#'     too; when they say the mate is mapped, it is tallied by its own
#'     duplicate bit and MAPQ, and otherwise as \code{Unassigned_NoFeatures}
#'     (\code{Unassigned_Singleton} with \code{both_mapped}).
#' }
#' With \code{fraction = TRUE}, a read overlapping \code{k} genes (with
#' \code{multi_overlap}) counts \code{1/k} for each, and a multi-mapped one
#' (with \code{multi_mapping}) \code{1/NH}; featureCounts writes such counts
#' with two decimals, this function keeps them whole (shares are added in
#' fixed point, so that they do not depend on the thread count).
#'
#' The record filter's flag conditions leave records out before any of this:
#' they appear in no count and no summary row.
#'
#' @inheritParams bam_mapq
#' @inheritSection bam_split Split
#' @param features The genes: a \code{GRangesList} with one element per
#'   gene (as \code{GenomicFeatures::exonsBy(txdb, by = "gene")} gives); a
#'   \code{GRanges} of exons with a column naming the gene of each
#'   (\code{group_by}); a data frame in featureCounts' SAF layout (columns
#'   \code{GeneID}, \code{Chr}, \code{Start}, \code{End}, \code{Strand}); or
#'   the path of a GTF or GFF file (read with rtracklayer), of which the
#'   features of type \code{feature_type} are grouped by the attribute
#'   \code{attribute}. Genes come in the order of their first feature; a
#'   strand of \code{"*"} matches reads on either strand.
#' @param group_by For a \code{GRanges}: the name of its metadata column
#'   that names the gene of each feature.
#' @param feature_type,attribute For a GTF/GFF path: the feature type to
#'   count in (\code{-t}) and the attribute naming the gene (\code{-g}).
#' @param strand_specific \code{"none"}, \code{"forward"} (the read, or the
#'   first read of a pair, is on the gene's strand) or \code{"reverse"}.
#' @param paired If \code{TRUE}, count fragments: a pair once, from the
#'   aligned blocks of both mates (\code{-p --countReadPairs}). Mates are
#'   matched by name, by each one's position and mate position, by the
#'   secondary bit and by the \code{HI} tag; a mate whose mate never comes
#'   counts alone. Records that
#'   are not paired count as fragments of one read.
#' @param both_mapped With \code{paired}: count only pairs with both mates
#'   mapped.
#' @param chimeric With \code{paired}: if \code{FALSE} (\code{-C}), pairs
#'   whose mates lie on two references or on the same strand are not
#'   counted.
#' @param multi_overlap If \code{TRUE}, a read overlapping several genes
#'   counts for each.
#' @param fraction If \code{TRUE}, such reads (and multi-mapped ones) count
#'   a share instead of 1 (see above).
#' @param min_overlap The fewest aligned bases a read (or both mates
#'   together, bases covered by both counted once) must share with a gene's
#'   features for the gene to count.
#' @param multi_mapping If \code{TRUE}, records with \code{NH} above 1 are
#'   counted too.
#' @param primary_only If \code{TRUE}, secondary records are not counted.
#' @param ignore_dup If \code{TRUE}, records flagged as duplicates (or pairs
#'   with one) are not counted.
#' @param as_se If \code{TRUE} (the default), a \code{SummarizedExperiment}
#'   (package SummarizedExperiment needed); else a matrix.
#' @return A \code{SummarizedExperiment} with one row per gene and one column
#'   per sample: the assay \code{counts} (double), the \code{rowRanges} the
#'   features of each gene (a \code{GRangesList}: \code{features} itself,
#'   without its empty elements, when it is one with unique names), the
#'   \code{colData}
#'   columns \code{sample} and \code{path}, and \code{metadata(x)$summary},
#'   the assignment summary: a data frame with one row per reason (the row
#'   names are featureCounts' \code{Status} names, \code{"Assigned"} first)
#'   and one column per sample, which \code{plot()} draws. With
#'   \code{as_se = FALSE}, the matrix of counts with the summary as its
#'   attribute \code{"summary"}. A file that failed with
#'   \code{on_error = "continue"} has \code{NA} counts.
#' @seealso \code{\link{bam_count}} for counts per region.
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' genes <- data.frame(GeneID = c("a", "a", "b"), Chr = "chr1",
#'                     Start = c(1000, 5000, 3000), End = c(2000, 6000, 4000),
#'                     Strand = c("+", "+", "-"))
#' counts <- bam_count_features(bam, genes, as_se = FALSE, threads = 2)
#' counts
#' attr(counts, "summary")
#' bam_count_features(c(one = bam, two = bam), genes, paired = TRUE,
#'                    as_se = FALSE, threads = 2)
#' @export
bam_count_features <- function(file, features, group_by = NULL, feature_type = "exon",
                               attribute = "gene_id",
                               strand_specific = c("none", "forward", "reverse"),
                               paired = FALSE, both_mapped = FALSE, chimeric = TRUE,
                               multi_overlap = FALSE, fraction = FALSE, min_overlap = 1L,
                               multi_mapping = FALSE, primary_only = FALSE,
                               ignore_dup = FALSE, as_se = TRUE, reference = NULL,
                               threads = default_threads(), filter = bam_filter(),
                               BPPARAM = SerialParam(), threads_per_worker = NULL,
                               on_error = c("stop", "continue"), split = NULL) {
  args <- bam_arguments(file, reference, threads, filter)
  check_on_error(on_error)
  table <- feature_groups(features, group_by, feature_type, attribute)
  strand <- match.arg(strand_specific)
  flags <- list(paired = paired, both_mapped = both_mapped, chimeric = chimeric,
                multi_overlap = multi_overlap, fraction = fraction,
                multi_mapping = multi_mapping, primary_only = primary_only,
                ignore_dup = ignore_dup, as_se = as_se)
  flags <- vapply(names(flags), function(name) check_flag(flags[[name]], name), logical(1))
  min_overlap <- check_count(min_overlap, "min_overlap", min = 1)
  options <- c(list(strand_specific = strand, min_overlap = min_overlap),
               as.list(flags[c("paired", "both_mapped", "chimeric", "multi_overlap",
                               "fraction", "multi_mapping", "primary_only", "ignore_dup")]))
  if (flags[["as_se"]]) need_experiment_packages()
  files <- args$files
  split <- check_split(split)
  results <- if (!is.null(split)) {
    parts <- do.call(run_split, c(list(args, split, BPPARAM, threads_per_worker,
                                       "_Nivostra_count_features_cpp"), options,
                                  list(features = native_features(table))))
    stats::setNames(list(add_feature_counts(parts)), files$labels)
  } else if (several_files(files)) {
    for_each_file(files, feature_counts_of_file, args$threads, BPPARAM, on_error,
                  threads_per_worker = threads_per_worker,
                  as_named_list, table = table[names(table) != "ranges"], options = options,
                  filter = args$filter, per_file = list(reference = args$references))
  } else {
    stats::setNames(list(feature_counts_of_file(files$paths, args$threads, table, options,
                                                args$filter, one_reference(args$references))),
                    files$labels)
  }
  feature_count_result(results, table, files$paths, flags[["as_se"]])
}

# The native counting on one file: list(counts, summary).
feature_counts_of_file <- function(path, threads, table, options, filter, reference = NULL) {
  path <- check_bam_file(path)
  request <- do.call(call_request, c(list(path, reference, threads, filter),
                                     options, list(features = native_features(table))))
  call_on_file(`_Nivostra_count_features_cpp`, request)
}

# The features as the native counter takes them.
native_features <- function(table) {
  list(seqnames = table$seqnames, starts = table$starts, ends = table$ends,
       strands = table$strands, groups = table$groups, n_groups = length(table$genes))
}

need_experiment_packages <- function() {
  for (package in c("SummarizedExperiment", "GenomicRanges")) {
    if (!requireNamespace(package, quietly = TRUE)) {
      stop(sprintf("`as_se = TRUE` needs the %s package", package), call. = FALSE)
    }
  }
}

# ---- Features ------------------------------------------------------------

# Every form of `features` as parallel vectors of features, with the gene
# (1-based index into `genes`) of each; genes in the order of their first
# feature, as featureCounts orders them.
feature_groups <- function(features, group_by, feature_type, attribute) {
  if (is.character(features) && length(features) == 1L && !is.na(features)) {
    return(gtf_features(features, feature_type, attribute))
  }
  if (methods::is(features, "GRangesList")) return(list_features(features))
  if (methods::is(features, "GRanges")) {
    if (!is.character(group_by) || length(group_by) != 1L ||
        !group_by %in% names(S4Vectors::mcols(features))) {
      stop("`group_by` must name a metadata column of the `features` GRanges", call. = FALSE)
    }
    return(granges_features(features, S4Vectors::mcols(features)[[group_by]], group_by))
  }
  if (is.data.frame(features)) {
    missing <- setdiff(c("GeneID", "Chr", "Start", "End", "Strand"), names(features))
    if (length(missing) > 0L) {
      stop(sprintf("`features` lacks the SAF column(s) %s", paste(missing, collapse = ", ")),
           call. = FALSE)
    }
    return(grouped_features(as.character(features$Chr), features$Start, features$End,
                            as.character(features$Strand), as.character(features$GeneID)))
  }
  stop("`features` must be a GRangesList, a GRanges with `group_by`, a data frame ",
       "with the SAF columns GeneID, Chr, Start, End and Strand, or a GTF/GFF path",
       call. = FALSE)
}

# A list of genes is grouped already: unless its names repeat, the genes are
# its non-empty elements, in its order, and it is their rowRanges as given
# (no matching of 500,000 gene names, no second list built for the result).
list_features <- function(features) {
  sizes <- S4Vectors::elementNROWS(features)
  gene <- names(features)
  if (is.null(gene)) gene <- as.character(seq_along(features))
  flat <- unlist(features, use.names = FALSE)
  if (anyNA(gene) || anyDuplicated(gene)) {
    return(granges_features(flat, rep(gene, sizes), "name"))
  }
  kept <- sizes > 0L
  ranges <- if (all(kept)) features else features[kept]
  genes <- gene[kept]
  names(ranges) <- genes
  table <- ranges_table(flat, genes, rep.int(seq_along(genes), sizes[kept]))
  table$ranges <- ranges
  table
}

gtf_features <- function(path, feature_type, attribute) {
  if (!file.exists(path)) stop(sprintf("`features`: no such file '%s'", path), call. = FALSE)
  if (!requireNamespace("rtracklayer", quietly = TRUE)) {
    stop("reading a GTF/GFF file needs the rtracklayer package", call. = FALSE)
  }
  ranges <- rtracklayer::import(path)
  columns <- S4Vectors::mcols(ranges)
  if (!"type" %in% names(columns) || !attribute %in% names(columns)) {
    stop(sprintf("`features`: the file '%s' has no feature types or no attribute '%s'",
                 path, attribute), call. = FALSE)
  }
  ranges <- ranges[!is.na(columns$type) & columns$type == feature_type]
  if (length(ranges) == 0L) {
    stop(sprintf("`features`: the file '%s' has no features of type '%s'", path,
                 feature_type), call. = FALSE)
  }
  granges_features(ranges, S4Vectors::mcols(ranges)[[attribute]], attribute)
}

granges_features <- function(ranges, gene, column) {
  if (anyNA(gene)) {
    stop(sprintf("`features`: %d feature(s) have no %s", sum(is.na(gene)), column),
         call. = FALSE)
  }
  gene <- as.character(gene)
  genes <- unique(gene)
  ranges_table(ranges, genes, match(gene, genes))
}

# The features of a GRanges, whose sequences, positions and strands are
# sound by construction (no checks, no copies), in the groups given.
ranges_table <- function(ranges, genes, groups) {
  if (length(ranges) == 0L) stop("`features` holds no features", call. = FALSE)
  list(seqnames = as.character(GenomicRanges::seqnames(ranges)),
       starts = IRanges::start(ranges), ends = IRanges::end(ranges),
       strands = as.character(GenomicRanges::strand(ranges)), groups = groups, genes = genes)
}

# "+", "-", or no strand: "*", or "." as SAF and GTF files write it. Any
# other value (NA included) is a mistake in the table, refused by name.
feature_strands <- function(strands) {
  strands <- as.character(strands)
  bad <- is.na(strands) | !strands %in% c("+", "-", "*", ".")
  if (any(bad)) {
    stop_for_regions("`features`: strand(s) not \"+\", \"-\" or \"*\" (or \".\")",
                     sprintf("feature %d ('%s')", which(bad), strands[bad]))
  }
  strands[strands == "."] <- "*"
  strands
}

grouped_features <- function(seqnames, starts, ends, strands, gene) {
  if (length(seqnames) == 0L) stop("`features` holds no features", call. = FALSE)
  bad <- is.na(seqnames) | is.na(starts) | is.na(ends) | is.na(gene) |
    !is.numeric(starts) | !is.numeric(ends)
  if (any(bad)) {
    stop(sprintf("`features`: %d feature(s) lack a sequence, start, end or gene",
                 sum(bad)), call. = FALSE)
  }
  strands <- feature_strands(strands)
  genes <- unique(gene)
  list(seqnames = seqnames, starts = as.numeric(starts), ends = as.numeric(ends),
       strands = strands, groups = match(gene, genes), genes = genes)
}

# ---- Results -------------------------------------------------------------

feature_count_result <- function(results, table, paths, as_se) {
  ok <- results[!failed_files(results)]
  if (length(ok) == 0L) {
    stop("every file failed; there are no counts to combine", call. = FALSE)
  }
  rows <- names(ok[[1L]]$summary)
  counts <- matrix(NA_real_, length(table$genes), length(results),
                   dimnames = list(table$genes, names(results)))
  summary <- as.data.frame(matrix(NA_real_, length(rows), length(results),
                                  dimnames = list(rows, names(results))))
  for (label in names(ok)) {
    counts[, label] <- ok[[label]]$counts
    summary[[label]] <- unname(ok[[label]]$summary)
  }
  summary <- new_count_summary(summary)
  if (!as_se) return(with_errors(structure(counts, summary = summary), results))
  ranges <- table$ranges
  if (is.null(ranges)) {
    flat <- GenomicRanges::GRanges(table$seqnames, IRanges::IRanges(table$starts, table$ends),
                                   strand = table$strands)
    ranges <- S4Vectors::split(flat, factor(table$genes[table$groups], levels = table$genes))
  }
  columns <- S4Vectors::DataFrame(sample = colnames(counts), path = unname(paths),
                                  row.names = colnames(counts))
  with_errors(SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = counts), rowRanges = ranges, colData = columns,
    metadata = list(summary = summary)), results)
}

new_count_summary <- function(x) {
  class(x) <- c("nivostra_count_summary", "data.frame")
  x
}

#' Plot of a gene-count summary
#'
#' Draws the assignment summary of \code{\link{bam_count_features}} (its
#' \code{metadata(x)$summary}, or the \code{"summary"} attribute of its
#' matrix) as bars: for each sample, the share of reads in each row that
#' holds any.
#'
#' @param x The summary.
#' @param main The title.
#' @param ... Passed to \code{graphics::barplot()}.
#' @return \code{x}, invisibly.
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' genes <- data.frame(GeneID = c("a", "b"), Chr = "chr1", Start = c(1000, 3000),
#'                     End = c(2000, 4000), Strand = "+")
#' counts <- bam_count_features(bam, genes, as_se = FALSE, threads = 2)
#' plot(attr(counts, "summary"))
#' @method plot nivostra_count_summary
#' @export
plot.nivostra_count_summary <- function(x, main = "Assignment of reads", ...) {
  values <- as.matrix(as.data.frame(unclass(x), row.names = row.names(x)))
  values[is.na(values)] <- 0
  values <- values[rowSums(values) > 0, , drop = FALSE]
  totals <- colSums(values)
  shares <- sweep(values, 2L, ifelse(totals > 0, totals, 1), "/")
  colours <- grDevices::hcl.colors(nrow(shares), "Dark 3")
  graphics::barplot(shares, col = colours, main = main, ylab = "share of reads",
                    legend.text = sub("^Unassigned_", "", rownames(shares)),
                    args.legend = list(x = "topright", bty = "n", cex = 0.8), ...)
  invisible(x)
}

#' Plot of a gene-count result
#'
#' \code{plot()} of the \code{SummarizedExperiment} that
#' \code{\link{bam_count_features}} returns draws its assignment summary
#' (\code{metadata(x)$summary}), as \code{\link{plot.nivostra_count_summary}}
#' does. A \code{SummarizedExperiment} made elsewhere, without that summary,
#' is handed on to the next \code{plot()} method. For the matrix result
#' (\code{as_se = FALSE}), plot its \code{"summary"} attribute.
#'
#' @param x A result of \code{bam_count_features()}.
#' @param ... Passed to \code{\link{plot.nivostra_count_summary}}.
#' @return \code{x}, invisibly.
#' @examples
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   bam <- system.file("extdata", "example.bam", package = "Nivostra")
#'   genes <- data.frame(GeneID = c("a", "b"), Chr = "chr1", Start = c(1000, 3000),
#'                       End = c(2000, 4000), Strand = "+")
#'   plot(bam_count_features(bam, genes, threads = 2))
#' }
#' @method plot SummarizedExperiment
#' @export
plot.SummarizedExperiment <- function(x, ...) {
  summary <- S4Vectors::metadata(x)$summary
  if (!inherits(summary, "nivostra_count_summary")) return(NextMethod())
  plot(summary, ...)
  invisible(x)
}
