# The servers of the remote and scheduler tests, started on 127.0.0.1 by
# tools/test-servers.sh (the test command does it), which names each one in
# the file NIVOSTRA_TEST_SERVERS points to, or why it could not start.

test_server_settings <- function() {
  file <- Sys.getenv("NIVOSTRA_TEST_SERVERS")
  if (!nzchar(file) || !file.exists(file)) return(NULL)
  lines <- readLines(file, warn = FALSE)
  lines <- lines[grepl("=", lines, fixed = TRUE)]
  values <- gsub("\\\\(.)", "\\1", sub("^[^=]*=", "", lines))
  stats::setNames(as.list(values), sub("=.*$", "", lines))
}

# The address of server `name` ("HTTP", "FAULT", "S3", "SLURM"), or a skip
# that says why it is not there.
test_server <- function(name) {
  settings <- test_server_settings()
  if (is.null(settings)) {
    skip(paste("the test servers are not running (tools/test-servers.sh start DIR,",
               "then NIVOSTRA_TEST_SERVERS=DIR/servers.env)"))
  }
  value <- settings[[paste0("NIVOSTRA_TEST_", name)]]
  if (is.null(value)) {
    skip(sprintf("the %s test server could not start: %s", name,
                 settings[[paste0("NIVOSTRA_TEST_", name, "_SKIP")]] %||% "not started"))
  }
  value
}

# Copies files into the folder the HTTP servers serve, under one fresh
# folder; returns that folder's name there.
serve_files <- function(paths) {
  www <- test_server_settings()$NIVOSTRA_TEST_WWW
  folder <- basename(tempfile("t"))
  dir.create(file.path(www, folder))
  file.copy(paths, file.path(www, folder, basename(paths)), copy.date = TRUE)
  folder
}

# Puts files into the S3 test server's bucket, under one fresh prefix;
# returns the prefix.
upload_s3_files <- function(paths, host = test_server("S3")) {
  prefix <- basename(tempfile("t"))
  for (path in paths) {
    status <- system2("curl", c("-s", "-f", "-o", "/dev/null", "-T", shQuote(path),
                                sprintf("http://%s/nivostra/%s/%s", host, prefix,
                                        basename(path))))
    if (status != 0L) stop("could not upload ", path, " to the S3 test server")
  }
  prefix
}

# htslib's S3 plugin pointed at the test server, with s3rver's fixed test
# key, for the rest of the calling test.
local_s3_settings <- function(host, env = parent.frame()) {
  wanted <- c(AWS_ACCESS_KEY_ID = "S3RVER", AWS_SECRET_ACCESS_KEY = "S3RVER",
              HTS_S3_HOST = host, HTS_S3_ADDRESS_STYLE = "path",
              AWS_SHARED_CREDENTIALS_FILE = "/dev/null", AWS_CONFIG_FILE = "/dev/null")
  old <- Sys.getenv(names(wanted), unset = NA)
  do.call(Sys.setenv, as.list(wanted))
  restore <- function() {
    for (name in names(old)) {
      if (is.na(old[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old[name]))
    }
  }
  do.call(on.exit, list(substitute(restore()), add = TRUE), envir = env)
}

# Remote indexes cached in a folder of the test, never the user's.
local_index_cache <- function(env = parent.frame()) {
  folder <- tempfile("cache")
  old <- Sys.getenv("R_USER_CACHE_DIR", unset = NA)
  Sys.setenv(R_USER_CACHE_DIR = folder)
  restore <- function() {
    if (is.na(old)) Sys.unsetenv("R_USER_CACHE_DIR") else Sys.setenv(R_USER_CACHE_DIR = old)
  }
  do.call(on.exit, list(substitute(restore()), add = TRUE), envir = env)
  file.path(folder, "R", "Nivostra")
}

`%||%` <- function(a, b) if (is.null(a)) b else a
