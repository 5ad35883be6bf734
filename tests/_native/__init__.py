# Test-only extension modules are built into this folder.
