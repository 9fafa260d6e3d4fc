# The two commands of the README.
#   make run   installs what is missing, builds everything and starts the program
#   make test  installs what is missing, builds everything and runs every suite

.PHONY: run test

run:
	./scripts/install-deps
	cmake --preset default
	cmake --build --preset default
	./scripts/install-desktop-entry
	./build/bin/shotharbor-desktop

test:
	./scripts/install-deps
	cmake --preset default
	cmake --build --preset default
	desktop/tests/run-with-keyring ctest --preset default -j4
	cd frontend && npm test
	node --test --test-concurrency=1 native-messaging-host/tests/
	node --test tests/fake-service/
	desktop/tests/run-with-keyring xvfb-run -a -s "-screen 0 1280x800x24" \
		node --test --test-concurrency=1 tests/e2e/
