# The Debian package (cpack -G DEB, or the "package" target): what install.cmake installs,
# under /usr, with its runtime dependencies read from the programs' shared libraries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvo)
set(CPACK_PACKAGE_VENDOR "kelvo developers")
set(CPACK_PACKAGE_CONTACT "${KELVO_MAINTAINER_NAME} <${KELVO_MAINTAINER_MAIL}>")  # install.cmake
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run a job after other jobs' success, reporting over NATS")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # kelvo_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # dpkg-shlibdeps
# kelvo-dev-server starts a nats-server; kelvo itself only needs one somewhere on the network.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS nats-server)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The extended description; CPack puts the summary first and indents it as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
kelvo runs one command as a supervised child, relays signals to it, and
publishes its start and end as JSON events on a NATS subject. It can hold
the start until other jobs, on any host, have reported success on their
subjects, so that job B on one host starts only after job A on another ended
well. Its subscriptions are durable: a success published while the waiting
job was not running is replayed to it.

It speaks NATS Streaming and JetStream. The package also holds
kelvo-events, which shows the events on jobs' subjects and releases a
waiting job by hand, and kelvo-dev-server, a single-node NATS Streaming
server for trials and tests.")

include(CPack)
