"""Test peers for the cluster's protocols, written from the message layouts alone.

Modules: `link` (33-byte link header, link peers and listeners), `body` (value
forms of message bodies), `opcodes` (opcode numbers), `client` (7-byte client
header, scramble, register digest, client connection), `proc` (program
processes, configuration files, the process test base), `mariadb` (a private
MariaDB server), `account_service` (HTTP stand-in for the account service).
"""
