// The main script: starts the page with its concerns wired to each other.
import { startPage, pageWiring } from './boot.js';

startPage(pageWiring());
