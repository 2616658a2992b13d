// Addresses the page opens outside itself. They are settings of the build,
// not places the page fetches from.
export const settings = {
  termsUrl: 'https://plimo.example/terms',
  accountUrl: 'https://plimo.example/account',
};
