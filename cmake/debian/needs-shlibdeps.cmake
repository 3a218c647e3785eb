# Read by cpack when dpkg-shlibdeps was not found while configuring.
message(FATAL_ERROR "The Debian package needs dpkg-shlibdeps (Debian package dpkg-dev); "
                    "install it with scripts/install-deps and configure again")
