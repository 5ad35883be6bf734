PYTHON ?= python3

.PHONY: build test demo clean

# In-place build for the current python3.
build:
	bash tools/setup.sh $(PYTHON)
	bash tools/build.sh $(PYTHON)

# Set-up, fresh builds and the whole suite under CPython 3.7 and python3.
test:
	bash tools/test.sh

# The main job end to end: set-up with the demo's extras (Pillow), in-place
# build, then a simulated plane-wave acquisition reconstructed into a B-mode
# picture (out/plane_wave_bmode.png). Fails when a wire target is found more
# than one pixel from its place.
demo:
	KAVRI_DEMO=1 bash tools/setup.sh $(PYTHON)
	bash tools/build.sh $(PYTHON)
	$(PYTHON) examples/plane_wave_demo.py

clean:
	rm -rf build
	find kavri -name '*.so' -delete
