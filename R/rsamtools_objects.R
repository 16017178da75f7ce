# Rsamtools' ScanBamParam (given as `filter`) and BamFile (given as `file`)
# carry more than a record selection and a path. Each of their parts is
# either honoured by the function it is given to or refused with a message
# that names it, so that nothing the user asked for is dropped without a word:
#
# - ScanBamParam: `flag` and `mapqFilter` select records everywhere; `what`
#   and `tag` choose the columns of the functions that return records (as
#   `fields` or `mcols`, and `tags`) and are refused by the others; `which`,
#   `tagFilter` and `simpleCigar = TRUE` are refused by every function
#   (scan_bam_param_filter()); `reverseComplement = TRUE` by the functions
#   that return sequences.
# - BamFile: `path` and `index` are used; `yieldSize` by the functions that
#   return records (refuse_yield_size()); `asMates = TRUE` is what
#   bam_galignment_pairs() does and is refused by the others; `obeyQname`
#   is refused when TRUE, and so are `qnamePrefixEnd` and `qnameSuffixStart`
#   when set with asMates (without it Rsamtools ignores them too).

# The functions whose columns a ScanBamParam's `what` and `tag` choose, and
# the name of their argument that `what` stands for.
column_arguments <- c(bam_read = "fields", bam_galignments = "mcols",
                      bam_galignment_pairs = "mcols")

# The columns and tags a bam_ function returns, from its own arguments or
# from the `what` and `tag` of a ScanBamParam given as its `filter`; giving
# both is refused, as one would be lost. `columns_given` and `tags_given`
# say whether the caller's arguments were given (not their defaults).
param_columns <- function(filter, columns, columns_given, tags, tags_given, caller) {
  if (!methods::is(filter, "ScanBamParam")) return(list(columns = columns, tags = tags))
  argument <- column_arguments[[caller]]
  if (isTRUE(Rsamtools::bamReverseComplement(filter))) {
    stop(sprintf("the ScanBamParam has reverseComplement = TRUE, which %s() does ", caller),
         "not apply: it returns sequences and qualities as stored", call. = FALSE)
  }
  what <- Rsamtools::bamWhat(filter)
  if (length(what) > 0L) {
    if (columns_given) stop(both_given_message("what", argument), call. = FALSE)
    columns <- what
  }
  tag <- Rsamtools::bamTag(filter)
  if (length(tag) > 0L) {
    if (tags_given) stop(both_given_message("tag", "tags"), call. = FALSE)
    tags <- tag
  }
  list(columns = columns, tags = tags)
}

both_given_message <- function(slot, argument) {
  sprintf("the ScanBamParam's `%s` and `%s` both choose columns; give only one of them",
          slot, argument)
}

# Refuses the `what` and `tag` of a ScanBamParam given to a function that
# returns no record columns (`caller` NULL: the function is not known).
refuse_param_columns <- function(param, caller) {
  # as_bam_filter() is asked for the record selection only.
  if (is.null(caller) || caller %in% names(column_arguments)) return(invisible())
  for (slot in c("what", "tag")) {
    values <- if (slot == "what") Rsamtools::bamWhat(param) else Rsamtools::bamTag(param)
    if (length(values) == 0L) next
    stop(sprintf("the ScanBamParam has `%s` (%s), which %s() does not return; ",
                 slot, toString(values), caller),
         sprintf("they choose the columns of %s()",
                 paste(names(column_arguments), collapse = "(), ")), call. = FALSE)
  }
  invisible()
}

# Refuses the parts of a BamFile that `caller` does not honour (yieldSize
# is checked by refuse_yield_size()).
refuse_bam_file_parts <- function(bam_file, caller) {
  if (isTRUE(Rsamtools::obeyQname(bam_file))) {
    stop(sprintf("`file` is a BamFile with obeyQname = TRUE, which %s does not ",
                 caller_text(caller)),
         "apply: every record is read in one call", call. = FALSE)
  }
  # Rsamtools itself ignores the name trimming unless asMates is TRUE.
  if (!isTRUE(Rsamtools::asMates(bam_file))) return(invisible())
  for (part in c("qnamePrefixEnd", "qnameSuffixStart")) {
    value <- if (part == "qnamePrefixEnd") Rsamtools::qnamePrefixEnd(bam_file)
             else Rsamtools::qnameSuffixStart(bam_file)
    if (!is.na(value)) {
      stop(sprintf("`file` is a BamFile with %s = '%s', which %s does not apply: ",
                   part, value, caller_text(caller)),
           "read names are used as stored", call. = FALSE)
    }
  }
  if (!identical(caller, "bam_galignment_pairs")) {
    stop(sprintf("`file` is a BamFile with asMates = TRUE, which %s does not ",
                 caller_text(caller)),
         "apply; bam_galignment_pairs() returns mates as pairs", call. = FALSE)
  }
  invisible()
}

caller_text <- function(caller) {
  if (is.null(caller)) "this function" else sprintf("%s()", caller)
}
