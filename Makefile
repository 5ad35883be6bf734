PYTHON ?= python3

.PHONY: build test demo clean

# In-place build for the current python3.
build:
	bash tools/setup.sh $(PYTHON)
	bash tools/build.sh $(PYTHON)

# Set-up, fresh builds and the whole suite under CPython 3.7 and python3.
test:
	bash tools/test.sh

clean:
	rm -rf build
	find kavri -name '*.so' -delete
