# Sourced by the benchmarks that measure against nginx: the main section of
# an nginx of WORKERS workers (default one) whose pid file and error log live
# in DIR (root runs its workers as root, so that they read the benchmark's
# scratch files).
#   nginx_main_section DIR CONNECTIONS [WORKERS]
nginx_main_section() {
  local dir=$1 connections=$2 workers=${3:-1}
  [[ $(id -u) -eq 0 ]] && echo "user root;"
  echo "worker_processes $workers;"
  echo "pid $dir/nginx.pid;"
  echo "error_log $dir/logs/error.log;"
  echo "events { worker_connections $connections; }"
}
