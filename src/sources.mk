# The subsystem folders whose sources make up the library.
SUBSYSTEMS = interface reader summaries extract alignments counting coverage bigwig
