// Files the bundler copies under "/assets/" with a hashed name.
declare module "*.wav?url" {
  const url: string;
  export default url;
}
