# Files on a server: http(s) and S3 locations. The native side reads BAM
# files itself (several range requests in flight, each answer checked
# against the file's version) and CRAM and SAM files through htslib. Before
# a call on a remote file its headers are asked for (with a bounded number
# of retries when the server is busy), so that a missing file, a refused one
# or a server without byte ranges fails at once with the cause; the file's
# identity (size, ETag, Last-Modified) is taken again after the call, so
# that a file that changed while it was read never gives a result. Requests
# for S3 locations are signed on the native side, with the credentials it
# finds itself (AWS environment variables and files), which never pass
# through R. Credentials in a location (user:password@, a signed query)
# never appear in a message: redact_location() is what messages show.

is_remote <- function(path) grepl("^(https?|s3|s3\\+https?)://", path, ignore.case = TRUE)

is_http <- function(path) grepl("^https?://", path, ignore.case = TRUE)

redact_location <- function(location) {
  location <- as.character(location)
  redacted <- sub("^([A-Za-z0-9+]+://)[^/]*@", "\\1***@", sub("\\?.*$", "?***", location))
  ifelse(is_remote(location), redacted, location)
}

# The status and the fields (lower-case names) of the last response to a
# HEAD request, or an error naming the location when no server answers.
remote_head <- function(url) {
  if (!is_http(url)) return(signed_remote_head(url))
  lines <- tryCatch(curlGetHeaders(url, redirect = TRUE, timeout = remote_timeout()),
                    error = function(e) {
                      stop(sprintf("cannot reach remote file '%s': %s", redact_location(url),
                                   trimws(gsub("[\n\t]+", " ", conditionMessage(e)))),
                           call. = FALSE)
                    })
  status <- attr(lines, "status")
  starts <- grep("^HTTP/", lines)
  last <- lines[seq.int(if (length(starts)) max(starts) else 1L, length(lines))]
  last <- trimws(last)
  fields <- grep(":", last, value = TRUE, fixed = TRUE)
  names <- tolower(trimws(sub(":.*$", "", fields)))
  values <- trimws(sub("^[^:]*:", "", fields))
  list(status = status, fields = stats::setNames(as.list(values), names))
}

# remote_head() of an S3 location: the native side signs the request.
signed_remote_head <- function(url) {
  answer <- .Call(`_Nivostra_remote_head_cpp`, url, remote_timeout())
  if (answer$status == 0L) {
    stop(sprintf("cannot reach remote file '%s': %s", redact_location(url), answer$failure),
         call. = FALSE)
  }
  list(status = answer$status, fields = answer$fields)
}

# The remote settings of a request on `path`: the stall limit (seconds
# without a byte before a request fails with "timeout"), the retries of a
# busy server or a dropped connection while the file is read, and the
# version (size, ETag, Last-Modified) check_remote_file() found.
remote_request_settings <- function(path) {
  if (!is_remote(path)) return(list())
  version <- attr(path, "remote_identity")
  c(list(remote_timeout = remote_timeout(), remote_retries = remote_retries()),
    if (!is.null(version)) list(remote_version = unname(as.character(version))))
}

# The option "Nivostra.remote_timeout" (default 60), checked, in whole seconds.
remote_timeout <- function() {
  timeout <- getOption("Nivostra.remote_timeout", 60)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout < 1) {
    stop("option Nivostra.remote_timeout must be a number of seconds of at least 1",
         call. = FALSE)
  }
  as.integer(min(ceiling(timeout), .Machine$integer.max))
}

# The option "Nivostra.remote_retries" (default 3), checked; at most 100.
remote_retries <- function() {
  retries <- getOption("Nivostra.remote_retries", 3L)
  if (!is.numeric(retries) || length(retries) != 1L || is.na(retries) || retries < 0) {
    stop("option Nivostra.remote_retries must be a whole number of at least 0", call. = FALSE)
  }
  as.integer(min(floor(retries), 100L))
}

# Statuses worth asking again: the server is busy or failed for a moment.
retryable_status <- function(status) status == 429L || status >= 500L

# remote_head() with up to getOption("Nivostra.remote_retries", 3) retries
# of a busy server (429, 5xx), waiting twice as long each time (from half a
# second, or the server's Retry-After up to 8 s). Other statuses are
# returned as they are.
remote_head_retried <- function(url) {
  retries <- remote_retries()
  wait <- 0.5
  for (attempt in seq_len(retries + 1L)) {
    head <- remote_head(url)
    if (!retryable_status(head$status) || attempt > retries) break
    after <- suppressWarnings(as.numeric(head$fields[["retry-after"]] %||% NA))
    Sys.sleep(if (is.na(after)) wait else min(after, 8))
    wait <- wait * 2
  }
  head$attempts <- attempt
  head
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Stops with the cause when `head` is not a successful answer for `url`.
stop_on_http_status <- function(head, url, what = "remote file") {
  status <- head$status
  if (status >= 200L && status < 300L) return(invisible(head))
  where <- redact_location(url)
  message <- if (status == 404L || status == 410L) {
    sprintf("%s '%s' not found (HTTP %d)", what, where, status)
  } else if (status == 401L || status == 403L) {
    sprintf("no permission to read %s '%s' (HTTP %d)", what, where, status)
  } else if (retryable_status(status)) {
    sprintf("%s '%s' could not be read: the server answered HTTP %d %d times",
            what, where, status, head$attempts)
  } else {
    sprintf("%s '%s' could not be read (HTTP %d)", what, where, status)
  }
  stop(message, call. = FALSE)
}

# What tells one version of a remote file from another.
remote_identity <- function(head) {
  f <- head$fields
  c(size = f[["content-length"]] %||% "", etag = f[["etag"]] %||% "",
    last_modified = f[["last-modified"]] %||% "")
}

# The checked location of a remote file, with its identity as the attribute
# "remote_identity".
check_remote_file <- function(url) {
  head <- stop_on_http_status(remote_head_retried(url), url)
  if (!identical(tolower(head$fields[["accept-ranges"]] %||% ""), "bytes")) {
    stop(sprintf(paste("the server of remote file '%s' does not honour byte ranges",
                       "(no \"Accept-Ranges: bytes\"), which reading it needs"),
                 redact_location(url)), call. = FALSE)
  }
  structure(url, remote_identity = remote_identity(head))
}

# Stops when the remote file of `path` (checked by check_remote_file()) is
# no longer the file the call began on.
stop_if_remote_changed <- function(path) {
  before <- attr(path, "remote_identity")
  if (is.null(before)) return(invisible())
  head <- stop_on_http_status(remote_head_retried(path), path)
  after <- remote_identity(head)
  if (!identical(unname(before), unname(after))) {
    stop(sprintf(paste("remote file '%s' changed while it was read (size, ETag or",
                       "Last-Modified differ); no result is returned"),
                 redact_location(path)), call. = FALSE)
  }
  invisible()
}

# The folder of cached indexes of remote files.
remote_cache_dir <- function() tools::R_user_dir("Nivostra", "cache")

# The local copy of the index of a remote BAM or CRAM file: `given` (a local
# path or a URL), else the first of <url>.bai, <url>.csi and <url without
# .bam>.bai (<url>.crai for a CRAM file) that the server has. An index is
# fetched once into remote_cache_dir(), under a name made from its URL, and
# used again only while the file and the index have the size, ETag and
# Last-Modified they had when it was fetched: a changed file never meets a
# stale index. "" when there is none.
remote_bam_index <- function(path, given = NA_character_) {
  if (!is.na(given) && !is_remote(given)) {
    if (!file.exists(given)) {
      stop(sprintf("BAM index not found: '%s' (given as `index`)", given), call. = FALSE)
    }
    return(given)
  }
  bam_identity <- attr(path, "remote_identity") %||%
    remote_identity(stop_on_http_status(remote_head_retried(path), path))
  candidates <- if (is.na(given)) index_candidates(as.character(path)) else given
  for (candidate in candidates) {
    head <- remote_head_retried(candidate)
    if (head$status %in% c(404L, 410L) && is.na(given)) next
    stop_on_http_status(head, candidate, what = "remote BAM index")
    return(cached_remote_index(candidate, c(bam = bam_identity,
                                            index = remote_identity(head))))
  }
  ""
}

# The cached copy of the index at `url`, fetched again unless its recorded
# identity is `identity`.
cached_remote_index <- function(url, identity) {
  folder <- remote_cache_dir()
  dir.create(folder, recursive = TRUE, showWarnings = FALSE)
  key_file <- tempfile()
  writeLines(url, key_file)
  key <- unname(tools::md5sum(key_file))
  unlink(key_file)
  extension <- paste0(".", tools::file_ext(sub("\\?.*$", "", url)))
  local <- file.path(folder, paste0(key, extension))
  stamp <- paste0(local, ".identity")
  if (file.exists(local) && file.exists(stamp) &&
      identical(readLines(stamp, warn = FALSE), unname(identity))) {
    return(local)
  }
  unlink(c(local, stamp))
  partial <- tempfile(tmpdir = folder, fileext = ".part")
  on.exit(unlink(partial), add = TRUE)
  failure <- .Call(`_Nivostra_remote_fetch_cpp`, url, partial, remote_timeout(), remote_retries())
  size <- suppressWarnings(as.numeric(identity[["index.size"]]))
  if (nzchar(failure) || (!is.na(size) && file.size(partial) != size)) {
    stop(sprintf("remote BAM index '%s' could not be fetched whole%s", redact_location(url),
                 if (nzchar(failure)) paste0(": ", failure) else ""), call. = FALSE)
  }
  file.rename(partial, local)
  writeLines(unname(identity), stamp)
  local
}

#' Remote files: https, http and S3
#'
#' Every function that takes a path to a BAM, CRAM or SAM file also takes
#' its URL: \code{https://} and \code{http://} (the server must answer byte
#' ranges), and \code{s3://bucket/key} (or \code{s3+http://},
#' \code{s3+https://}, \code{s3://profile@bucket/key}). A remote BAM file is
#' read by several range requests in flight at once, so that it is read at
#' the speed of the link; CRAM and SAM files are read by htslib. Results are
#' those of the same file on disk.
#'
#' Requests for S3 locations are signed (AWS Signature Version 4) with the
#' credentials found where AWS tools and htslib look for them: the
#' environment variables \code{AWS_ACCESS_KEY_ID},
#' \code{AWS_SECRET_ACCESS_KEY} and \code{AWS_SESSION_TOKEN}, else the
#' profile (from the location, \code{AWS_PROFILE} or \code{"default"}) of
#' \code{~/.aws/credentials} (\code{AWS_SHARED_CREDENTIALS_FILE}); the region
#' comes from \code{AWS_REGION}, \code{AWS_DEFAULT_REGION} or
#' \code{~/.aws/config} (\code{AWS_CONFIG_FILE}), and servers other than
#' Amazon's are named by \code{HTS_S3_HOST} and \code{HTS_S3_ADDRESS_STYLE}
#' (\code{"path"}). Without credentials the requests go unsigned.
#'
#' With \code{regions}, the index of a remote file (\code{index =} a local
#' file or a URL, else \code{<url>.bai}, \code{<url>.csi}, \code{<url
#' without .bam>.bai}, or \code{<url>.crai} for CRAM) is fetched once into
#' \code{tools::R_user_dir("Nivostra", "cache")}, never the working
#' directory, and used again only while the file and the index keep the
#' size, \code{ETag} and \code{Last-Modified} they had when it was fetched.
#'
#' Before reading a remote file the server is asked for its headers: a
#' missing file (HTTP 404), a refused one (401, 403) and a server that does
#' not honour byte ranges stop the call with an error naming the location
#' and the cause. A busy server (429, 5xx), before or during the read, and
#' a connection dropped during the read are asked again up to
#' \code{getOption("Nivostra.remote_retries", 3)} times, waiting twice as
#' long each time (from half a second, or what its \code{Retry-After} says,
#' up to 8 seconds). A connection that sends nothing for
#' \code{getOption("Nivostra.remote_timeout", 60)} seconds fails the call
#' with "timeout". Every answer is checked against the file's size,
#' \code{ETag} and \code{Last-Modified}: a file that changes while it is
#' read gives an error, never a partial result. Credentials written into a
#' location (\code{user:password@}, a signed query string) are left out of
#' every message and condition.
#'
#' @name bam_remote_files
#' @examples
#' \dontrun{
#' bam_mapq("https://example.org/data/sample.bam", threads = 8)
#' bam_count("s3://bucket/sample.bam", regions = "chr1:1-1000000")
#' }
NULL
