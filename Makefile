PYTHON ?= python3

.PHONY: build test demo sanitize pip-check clean

# In-place build for the current python3.
build:
	bash tools/setup.sh $(PYTHON)
	bash tools/build.sh $(PYTHON)

# Set-up, fresh builds and the whole suite under CPython 3.7 and python3, then
# the pip road and the sanitizer pass under python3.
test:
	bash tools/test.sh

# The whole suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of everything (its own build and tree in build/sanitize-*).
sanitize:
	bash tools/setup.sh $(PYTHON)
	bash tools/sanitize.sh $(PYTHON)

# `pip install .` into a fresh virtual environment (build/pip/venv), checked
# from outside the checkout against the in-place build.
pip-check: build
	bash tools/install_check.sh $(PYTHON)

# The main job end to end: set-up with the demo's extras (Pillow), in-place
# build, then a simulated plane-wave acquisition reconstructed into a B-mode
# picture (out/plane_wave_bmode.png). Fails when a wire target is found more
# than one pixel from its place. The set-up and build output goes to
# build/demo-build.log and is shown only when they fail.
demo:
	@bash tools/logged.sh build/demo-build.log bash -c \
	  'KAVRI_DEMO=1 bash tools/setup.sh $(PYTHON) && bash tools/build.sh $(PYTHON)'
	@echo "set-up and in-place build for $(PYTHON): done (log: build/demo-build.log)"
	@$(PYTHON) examples/plane_wave_demo.py

clean:
	rm -rf build
	find kavri tests -name '*.so' -delete
