# Sourced by the benchmarks that measure against nginx: the main section of
# a one-worker nginx whose pid file and error log live in DIR (root runs its
# worker as root, so that it reads the benchmark's scratch files).
#   nginx_main_section DIR CONNECTIONS
nginx_main_section() {
  local dir=$1 connections=$2
  [[ $(id -u) -eq 0 ]] && echo "user root;"
  echo "worker_processes 1;"
  echo "pid $dir/nginx.pid;"
  echo "error_log $dir/logs/error.log;"
  echo "events { worker_connections $connections; }"
}
