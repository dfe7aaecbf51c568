"""Package configuration files (``chipmatch.yml``)."""
